// The fixed-size window at 200 % (GDK_SCALE=2, 720 × 1040 pixels) on screens of 1920 pixels
// wide: where the work area is less tall than the window with its frame, the window's height
// gives way and the whole frame shows; where it is tall enough, the window keeps its size. On
// openbox, with the real window. Screenshots land in build/test-output/window-fit-<test>.
#include <regex>

#include "support/window_rig.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

struct Screen {
  const char* name;
  int height;
  bool keeps_size;  // the window's 1040 pixels and its frame fit in it
};

void PrintTo(const Screen& s, std::ostream* os) { *os << s.name; }

class WindowFit : public test::WindowRig, public ::testing::WithParamInterface<Screen> {
 protected:
  WindowFit() {
    screen_width_ = 1920;
    screen_height_ = GetParam().height;
    two_monitors_ = false;
  }
  void SetUp() override {
    test::WindowRig::SetUp();
    env_["GDK_SCALE"] = "2";
  }
  std::string shots_folder() const override { return std::string("window-fit-") + GetParam().name; }

  // The numbers of a property's value as xprop prints it.
  std::vector<int> numbers(const std::string& id, const std::string& property, const std::string& after = " = ") {
    std::string out = x_->run({"/usr/bin/xprop", "-id", id, property}).out;
    std::vector<int> found;
    auto from = out.find(after);
    if (from == std::string::npos) return found;
    std::string rest = out.substr(from);
    const std::regex number(R"(\d+)");
    for (std::sregex_iterator it(rest.begin(), rest.end(), number), end; it != end; ++it)
      found.push_back(std::stoi(it->str()));
    return found;
  }
};

TEST_P(WindowFit, TheWholeWindowShowsAndKeepsItsSizeWhereItFits) {
  ASSERT_TRUE(launch());
  auto ids = x_->windows(kWindowName);
  ASSERT_EQ(ids.size(), 1u);
  const std::string ours = ids[0];

  // The frame's place: the window's own place on the screen and what the frame adds.
  struct Frame {
    int top = -1, bottom = -1, width = 0, height = 0;
  };
  auto frame = [&] {
    Frame f;
    auto extents = numbers(ours, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
    // xwininfo's place of the window itself (xdotool's counts the frame in twice).
    const std::string info = x_->run({"/usr/bin/xwininfo", "-id", ours}).out;
    std::smatch y, w, h;
    if (extents.size() != 4 || !std::regex_search(info, y, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")) ||
        !std::regex_search(info, w, std::regex(R"(\n\s*Width:\s+(\d+))")) ||
        !std::regex_search(info, h, std::regex(R"(\n\s*Height:\s+(\d+))")))
      return f;
    f.width = std::stoi(w[1]);
    f.height = std::stoi(h[1]);
    f.top = std::stoi(y[1]) - extents[2];
    f.bottom = std::stoi(y[1]) + f.height + extents[3];
    return f;
  };
  Frame f;
  const int screen = GetParam().height;
  const bool fits = eventually(
      [&] {
        f = frame();
        return f.top >= 0 && f.bottom <= screen && f.height > 0 && (!GetParam().keeps_size || f.height == 1040);
      },
      20s);
  EXPECT_TRUE(wd_->wait_text("Record your screen and send it straight to Vardel.", 30s)) << wd_->text();
  shot("window");
  EXPECT_TRUE(fits) << "frame from " << f.top << " to " << f.bottom << " on a screen of " << screen << ", window "
                    << f.width << "x" << f.height;
  EXPECT_EQ(f.width, 720);
  if (!GetParam().keeps_size) {
    EXPECT_LT(f.height, 1040);
  }

  // Still a window of one size: the hints hold it at what it shows.
  std::string hints = x_->run({"/usr/bin/xprop", "-id", ours, "WM_NORMAL_HINTS"}).out;
  const std::string size = std::to_string(f.width) + " by " + std::to_string(f.height);
  EXPECT_NE(hints.find("minimum size: " + size), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: " + size), std::string::npos) << hints;

  // The page is laid out in what shows (it scrolls what does not fit there), at twice the scale.
  Json viewport = wd_->run("return [window.innerWidth, window.innerHeight];");
  EXPECT_EQ(viewport, Json::array({f.width / 2, f.height / 2}));
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowFit,
                         ::testing::Values(Screen{"Below1040", 1000, false}, Screen{"Of1200", 1200, true}),
                         [](const ::testing::TestParamInfo<Screen>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vardel
