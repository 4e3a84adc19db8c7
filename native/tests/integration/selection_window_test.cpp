// Selected text in the real window (support/window_rig.h), read off WebKitGTK's own pixels: in
// an alert and on a failure screen, in both themes, the selected text stands out from its
// selection and the selection from what it lies on. The web engine draws a selection colour in
// its own way (an opaque one comes out translucent), so only the screen tells what a person sees.
#include <cmath>
#include <map>
#include <tuple>

#include "support/window_rig.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

using Rgb = std::tuple<int, int, int>;

double luminance(const Rgb& c) {
  auto channel = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(std::get<0>(c)) + 0.7152 * channel(std::get<1>(c)) + 0.0722 * channel(std::get<2>(c));
}

double contrast(const Rgb& a, const Rgb& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string hex(const Rgb& c) {
  char out[8];
  std::snprintf(out, sizeof out, "#%02x%02x%02x", std::get<0>(c), std::get<1>(c), std::get<2>(c));
  return out;
}

// What a selection looks like: the pixels that selecting changed, in the screen before and after.
struct Selection {
  Rgb fill;      // the selection's own colour: the commonest changed pixel afterwards
  Rgb text;      // its text: the changed colour, seen a few times, furthest from the fill
  Rgb under;     // what it lies on: the commonest of those pixels before
  std::size_t pixels = 0;
};

Selection compare(const std::string& before, const std::string& after) {
  Selection s;
  std::map<Rgb, std::size_t> now, was;
  for (std::size_t i = 0; i + 2 < before.size() && i + 2 < after.size(); i += 3) {
    const Rgb b{static_cast<unsigned char>(before[i]), static_cast<unsigned char>(before[i + 1]),
                static_cast<unsigned char>(before[i + 2])};
    const Rgb a{static_cast<unsigned char>(after[i]), static_cast<unsigned char>(after[i + 1]),
                static_cast<unsigned char>(after[i + 2])};
    if (a == b) continue;
    ++s.pixels;
    ++now[a];
    ++was[b];
  }
  auto commonest = [](const std::map<Rgb, std::size_t>& counts) {
    Rgb best{};
    std::size_t most = 0;
    for (const auto& [colour, n] : counts)
      if (n > most) best = colour, most = n;
    return best;
  };
  s.fill = commonest(now);
  s.under = commonest(was);
  double furthest = 0;
  for (const auto& [colour, n] : now)
    if (n >= 3 && contrast(colour, s.fill) > furthest) s.text = colour, furthest = contrast(colour, s.fill);
  return s;
}

// Selects the text of the element that the CSS selector finds (the first whose text holds
// `text`), or clears the selection when selector is empty.
constexpr const char* kSelect = R"(
  const [selector, text] = arguments;
  getSelection().removeAllRanges();
  if (!selector) return true;
  const el = [...document.querySelectorAll(selector)].find((e) => e.textContent.includes(text));
  if (!el) return false;
  const range = document.createRange();
  range.selectNodeContents(el);
  getSelection().addRange(range);
  return getSelection().toString().length > 0;
)";

class SelectionWindow : public test::WindowRig {
 protected:
  std::string shots_folder() const override { return "selection-window"; }

  // The whole X screen as RGB bytes, the pointer left out; a PNG of it beside the step's shots.
  std::string screen(const std::string& name) {
    const fs::path raw = shots_ / (name + ".rgb");
    auto r = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                          "-video_size", "1280x800", "-i", x_->name(), "-frames:v", "1", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-y", raw.string()},
                         "", {}, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string bytes = test::read_file(raw);
    fs::remove(raw);
    return bytes;
  }

  // The screen once two grabs in a row agree: the page has drawn, a tooltip has gone.
  std::string settled(const std::string& name) {
    std::string last = screen(name), now;
    eventually([&] { return (now = screen(name)) == last || (last = now, false); }, 10s);
    return now;
  }

  // Selects what selector finds, in the theme the window shows, and checks the pixels.
  void expect_readable(const std::string& what, const std::string& selector, const std::string& text) {
    SCOPED_TRACE(what);
    // The pointer leaves the window, and the tooltip of what it was on goes with it.
    EXPECT_EQ(x_->run({"/usr/bin/xdotool", "mousemove", "0", "0"}).exit_code, 0);
    ASSERT_EQ(wd_->run(kSelect, Json::array({"", ""})), true);
    const std::string before = settled(what + "-before");
    ASSERT_EQ(wd_->run(kSelect, Json::array({selector, text})), true) << wd_->text();
    Selection s;
    ASSERT_TRUE(eventually([&] { return (s = compare(before, settled(what))).pixels > 200; }, 10s))
        << "selecting changed nothing on the screen";
    shot(what);
    const double reading = contrast(s.text, s.fill), standing = contrast(s.fill, s.under);
    EXPECT_GE(reading, 4.5) << hex(s.text) << " on " << hex(s.fill);
    EXPECT_GE(standing, 1.5) << hex(s.fill) << " on " << hex(s.under);
    std::printf("%s: text %s on %s (%.2f:1), on %s (%.2f:1)\n", what.c_str(), hex(s.text).c_str(), hex(s.fill).c_str(),
                reading, hex(s.under).c_str(), standing);
    ASSERT_EQ(wd_->run(kSelect, Json::array({"", ""})), true);
  }

  // Switches the theme from the header, as a person does.
  void switch_theme(const std::string& to, bool signed_in) {
    if (signed_in) {
      ASSERT_TRUE(press("Menu"));
      ASSERT_TRUE(press(to == "dark" ? "Dark theme" : "Light theme"));
    } else {
      ASSERT_TRUE(press(to == "dark" ? "Switch to dark theme" : "Switch to light theme"));
    }
    ASSERT_TRUE(eventually([&] { return wd_->run("return document.documentElement.className;") == to; }, 10s));
    // The menu is gone and nothing of it is left drawn.
    ASSERT_TRUE(eventually([&] { return wd_->run("return !document.querySelector('[role=menu]');") == true; }, 10s));
  }
};

TEST_F(SelectionWindow, SelectedTextInAnAlertAndOnAFailureScreenStandsOutInBothThemes) {
  // A recording the pending list offers, gone by the time the person asks to see it.
  fs::create_directories(recordings());
  const std::string name = "vardel-20260105-090307.webm";
  std::ofstream(recordings() / name) << "a recording";
  fs::last_write_time(recordings() / name, fs::file_time_type::clock::now() - 1h);
  ASSERT_TRUE(launch());
  ASSERT_NO_FATAL_FAILURE(sign_in("1 recording not uploaded"));
  fs::remove(recordings() / name);
  ASSERT_TRUE(press_at("//button[starts-with(@aria-label, 'Show file for recording from')]"));
  const std::string gone = "The recording file is no longer on this computer.";
  ASSERT_TRUE(wd_->wait_text(gone, 20s)) << wd_->text();
  expect_readable("alert-light", "[role=alert]", gone);
  ASSERT_NO_FATAL_FAILURE(switch_theme("dark", true));
  ASSERT_TRUE(wd_->wait_text(gone, 5s)) << wd_->text();
  expect_readable("alert-dark", "[role=alert]", gone);

  // The service goes away: at the next start the window cannot reach it and says why.
  quit_app();
  ASSERT_TRUE(service_->process.terminate());
  ASSERT_TRUE(launch());
  ASSERT_TRUE(wd_->wait_text("Can't reach Vardel", 30s)) << wd_->text();
  const Json shown = wd_->run("const h = document.querySelector('main h1'); return h.nextElementSibling.textContent;");
  ASSERT_TRUE(shown.is_string() && !shown.get<std::string>().empty()) << shown;
  const std::string reason = shown;
  expect_readable("failure-screen-dark", "main h1 + div p", reason);
  ASSERT_NO_FATAL_FAILURE(switch_theme("light", false));
  expect_readable("failure-screen-light", "main h1 + div p", reason);
}

}  // namespace
}  // namespace vardel
