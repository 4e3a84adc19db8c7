/*
 * Lists the displays and microphones a recording can use and hands them to the front end as JSON.
 * Displays come from the host's monitor list, are paired by place and size with the X server's
 * monitors, then named and sorted with the primary one first. Microphones come from PulseAudio
 * directly or from the text of an FFmpeg device listing, which one parser per backend turns into
 * records. The parsers work on text alone and keep no state, and the two commands registered at
 * the end run the whole path afresh on each call.
 */
#include "capture/devices/devices.h"

#include <algorithm>
#include <cstdlib>

#include "capture/devices/pulse_sources.h"
#include "capture/process/sidecar_output.h"
#include "core/utf8.h"
#include "framework/app.h"
#include "framework/dispatcher.h"
#include "framework/x11/xrandr_monitors.h"

namespace vardel {

// The display's input stays out of the JSON: it is for the capture side, and the receiver names a
// display by its id.
Json display_to_json(const Display& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["x"] = d.x;
  j["y"] = d.y;
  j["width"] = d.width;
  j["height"] = d.height;
  j["scale_factor"] = d.scale_factor;
  j["is_primary"] = d.is_primary;
  return j;
}

Json microphone_to_json(const Microphone& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  return j;
}

AppError device_unavailable_error() {
  return {"device_unavailable", "That display or microphone is no longer connected. Pick another one."};
}

AppError display_list_error() { return {"capture_failed", "Could not read the list of displays."}; }

// Pairs monitors[i] with matches[i], so both lists must be in the same order; surplus entries of
// the longer one are ignored. A monitor without a match is dropped, since it has no id or input to
// record from.
std::vector<Display> name_displays(const std::vector<Monitor>& monitors, const std::vector<std::optional<DisplayMatch>>& matches,
                                   const std::optional<Monitor>& primary) {
  std::vector<Display> out;
  for (std::size_t i = 0; i < monitors.size() && i < matches.size(); ++i) {
    if (!matches[i]) continue;
    const Monitor& m = monitors[i];
    Display d;
    d.id = matches[i]->id;
    d.input = matches[i]->input;
    // The number is the place in the full monitor list, dropped monitors included: if the first of
    // two has no match, a nameless second one is still "Display 2".
    d.name = trim_unicode_white_space(m.name).empty() ? "Display " + std::to_string(i + 1) : m.name;
    d.x = m.x;
    d.y = m.y;
    d.width = m.width;
    d.height = m.height;
    d.scale_factor = m.scale_factor;
    // The primary monitor is recognised by its exact rectangle, so mirrored monitors with the same
    // rectangle are all marked primary. Without a primary none is.
    d.is_primary = primary && primary->x == m.x && primary->y == m.y && primary->width == m.width &&
                   primary->height == m.height;
    out.push_back(std::move(d));
  }
  return out;
}

void sort_displays_primary_first(std::vector<Display>& displays) {
  // The sort is stable, so displays other than the primary keep the order the host gave them.
  std::stable_sort(displays.begin(), displays.end(),
                   [](const Display& a, const Display& b) { return a.is_primary && !b.is_primary; });
}

namespace {

// A RandR monitor is the monitor at its place with its size, give or take the rounding of a
// scaled desktop.
bool at_place_of(const RandrMonitor& r, std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  // Each value may differ by up to 2 pixels: a width of 1918 matches 1920, 1917 does not.
  auto near = [](std::int64_t a, std::int64_t b) { return std::llabs(a - b) <= 2; };
  return near(r.x, x) && near(r.y, y) && near(r.width, width) && near(r.height, height);
}

}  // namespace

// True when no monitor carries the display's id any more, or when the one that does has moved or
// changed size beyond the tolerance. The first monitor with that name decides.
bool display_left_screen(const RandrScreen& screen, const Display& display) {
  for (const auto& r : screen.monitors)
    if (r.name == display.id) return !at_place_of(r, display.x, display.y, display.width, display.height);
  return true;
}

Result<std::vector<Display>> list_display_devices(App& app) {
  auto monitors = app.host().monitors();
  if (!monitors) return display_list_error();
  auto primary = app.host().primary_monitor();
  if (!primary) return display_list_error();
  // The X server's own monitors give each display its stable id and FFmpeg's input. Both lists
  // are in physical pixels, so a monitor is the RandR monitor at its place with its size (the
  // whole-screen monitor of an output shares its corner with the first monitor carved from it).
  std::vector<RandrMonitor> randr;
  std::string display_name;
  // A failed read is no error here: the RandR list stays empty, nothing matches, and the caller
  // gets an empty list of displays.
  if (auto screen = read_randr_monitors()) {
    randr = std::move(screen->monitors);
    display_name = screen->display_name;
  }
  std::vector<std::optional<DisplayMatch>> matches;
  for (const auto& m : *monitors) {
    std::optional<DisplayMatch> match;
    for (const auto& r : randr)
      if (at_place_of(r, m.x, m.y, m.width, m.height)) {
        match = DisplayMatch{r.name, display_name};
        break;
      }
    // Pushed even when empty, because name_displays pairs the two lists by index.
    matches.push_back(std::move(match));
  }
  // Two levels of absence: a failed query for the primary monitor has already returned an error
  // above, while a desktop that has no primary passes an empty optional on.
  auto displays = name_displays(*monitors, matches, *primary);
  sort_displays_primary_first(displays);
  return displays;
}

namespace {

// Splits at \n and drops one \r before it. Blank lines inside the text are kept, but a final line
// break adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Ten digits are enough for any 32-bit value and cannot overflow the 64-bit sum, so the range
  // needs checking only once, after the loop. Longer input is refused even if it is only leading
  // zeros.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// Reads index and name pairs from FFmpeg's log lines. "[AVFoundation indev @ 0x1] [2] Capture
// screen 0" under the video heading loses its log prefix, then gives the screen pair (2, 0):
// device index first, screen number second.
AvfoundationListing parse_avfoundation_listing(const std::string& stderr_text) {
  AvfoundationListing out;
  bool audio = false;
  for (const std::string& raw : split_lines(stderr_text)) {
    std::string_view line = raw;
    if (!line.empty() && line.front() == '[') {
      auto close = line.find("] ");
      if (close != std::string_view::npos) line.remove_prefix(close + 2);
    }
    line = trim_unicode_white_space(line);
    // The headings switch the section for the lines after them; they are tested before the bracket
    // check, which would skip them.
    if (contains(line, "AVFoundation video devices")) { audio = false; continue; }
    if (contains(line, "AVFoundation audio devices")) { audio = true; continue; }
    if (line.empty() || line.front() != '[') continue;
    auto close = line.find(']');
    if (close == std::string_view::npos) continue;
    auto index = parse_u32(trim_unicode_white_space(line.substr(1, close - 1)));
    if (!index) continue;
    std::string_view name = trim_unicode_white_space(line.substr(close + 1));
    if (name.empty()) continue;
    if (audio) {
      out.audio.emplace_back(*index, std::string(name));
    } else if (name.starts_with("Capture screen ")) {
      // 15 is the length of "Capture screen ". Other video devices, such as cameras, are left out.
      if (auto screen = parse_u32(trim_unicode_white_space(name.substr(15)))) out.screens.emplace_back(*index, *screen);
    }
  }
  return out;
}

// Takes the quoted name of each audio device. A "(audio)", "(video)" or "(none)" after the name
// decides its kind; a line without such a mark follows the last section heading, and before any
// heading it is not a microphone.
std::vector<Microphone> parse_dshow_microphones(const std::string& stderr_text) {
  std::vector<Microphone> out;
  bool audio_section = false;
  for (const std::string& line : split_lines(stderr_text)) {
    if (contains(line, "DirectShow audio devices")) { audio_section = true; continue; }
    if (contains(line, "DirectShow video devices")) { audio_section = false; continue; }
    if (contains(line, "Alternative name")) continue;
    auto open = line.find('"');
    if (open == std::string::npos) continue;
    auto close = line.find('"', open + 1);
    if (close == std::string::npos || close == open + 1) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    std::string_view rest = std::string_view(line).substr(close + 1);
    bool is_mic;
    if (contains(rest, "(audio)")) is_mic = true;
    else if (contains(rest, "(video)") || contains(rest, "(none)")) is_mic = false;
    else is_mic = audio_section;
    // A name already in the list is passed over, because the name also serves as the id.
    if (!is_mic || find_device(out, name)) continue;
    out.push_back({name, name, name});
  }
  return out;
}

// Gives name and description pairs: "* alsa_input.usb [USB Mic] (none)" becomes "alsa_input.usb"
// and "USB Mic". Without a complete bracket pair the name doubles as the description.
std::vector<std::pair<std::string, std::string>> parse_pulse_sources(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& raw : split_lines(text)) {
    std::string_view line = raw;
    // The default marker comes first, before any blank.
    if (!line.empty() && line.front() == '*') line.remove_prefix(1);
    line = trim_unicode_white_space(line);
    // A line ending in a colon is a heading, not a source.
    if (line.empty() || line.back() == ':') continue;
    auto blank = line.find_first_of(" \t");
    std::string_view name = line.substr(0, blank);
    // A monitor source records what an output plays, so it is not offered as a microphone.
    if (name.ends_with(".monitor")) continue;
    // Source names normally hold a dot or an underscore; this keeps plain words of other output
    // lines from being taken for sources.
    if (!contains(name, ".") && !contains(name, "_")) continue;
    std::string description(name);
    if (blank != std::string_view::npos) {
      std::string_view rest = line.substr(blank);
      auto open = rest.find('[');
      if (open != std::string_view::npos) {
        // The first closing bracket ends the description, so "[Mic [A]]" gives "Mic [A".
        auto close = rest.find(']', open + 1);
        if (close != std::string_view::npos) description = std::string(rest.substr(open + 1, close - open - 1));
      }
    }
    out.emplace_back(std::string(name), std::move(description));
  }
  return out;
}

std::vector<Microphone> pulse_sources_to_microphones(const std::vector<std::pair<std::string, std::string>>& sources) {
  std::vector<Microphone> out;
  for (const auto& [name, description] : sources) out.push_back({name, description, name});
  return out;
}

std::vector<Microphone> pulse_microphones(const std::string& stdout_text, const std::string& stderr_text) {
  // These messages mean that FFmpeg cannot read from PulseAudio, so not even the default entry is
  // offered. Otherwise that entry leads the list, even when no source was parsed.
  if (contains(stderr_text, "Unknown input format") || contains(stderr_text, "not supported")) return {};
  std::vector<Microphone> out{{"default", "Default microphone", "default"}};
  auto more = pulse_sources_to_microphones(parse_pulse_sources(stdout_text));
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

std::vector<Microphone> pulse_source_microphones(const std::vector<std::pair<std::string, std::string>>& sources) {
  // Each source as FFmpeg's listing prints it, read by the same rules, so that both give the
  // same records whatever the names and descriptions hold.
  std::string listing;
  // The two leading blanks keep a name that starts with "*" from losing it as a default marker,
  // and the ending "(none)" keeps the line from looking like a heading.
  for (const auto& [name, description] : sources) listing += "  " + name + " [" + description + "] (none)\n";
  return pulse_microphones(listing, "");
}

Result<std::vector<Microphone>> list_ffmpeg_pulse_microphones(App& app) {
  auto run = run_sidecar_output(app, {"-hide_banner", "-sources", "pulse"});
  if (!run) return run.error();
  return pulse_microphones(run->stdout_text, run->stderr_text);
}

Result<std::vector<Microphone>> list_ffmpeg_devices(App& app, CaptureBackend backend) {
  switch (backend) {
    case CaptureBackend::avfoundation: {
      auto run = run_sidecar_output(app, {"-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""});
      if (!run) return run.error();
      std::vector<Microphone> out;
      // The name is the id and the listing's index, as text, is the input. The screens found in
      // the same listing are not used here.
      for (const auto& [index, name] : parse_avfoundation_listing(run->stderr_text).audio)
        out.push_back({name, name, std::to_string(index)});
      return out;
    }
    case CaptureBackend::gdigrab: {
      // FFmpeg writes this listing to stderr as log lines; "dummy" only fills the place of an
      // input name.
      auto run = run_sidecar_output(app, {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"});
      if (!run) return run.error();
      return parse_dshow_microphones(run->stderr_text);
    }
    case CaptureBackend::x11grab:
      // Asked in the process (a few ms); FFmpeg's listing (its start-up alone takes about
      // 150 ms) only when PulseAudio cannot be reached that way.
      if (auto sources = read_pulse_sources()) return pulse_source_microphones(*sources);
      return list_ffmpeg_pulse_microphones(app);
  }
  return std::vector<Microphone>{};
}

// Both commands ignore their arguments and pass a listing error on unchanged; an empty list is a
// normal answer, sent as an empty array.
void register_device_commands(Dispatcher& d) {
  d.add("list_displays", [](App& app, const Args&) -> Result<Json> {
    auto list = list_display_devices(app);
    if (!list) return list.error();
    Json out = Json::array();
    for (const auto& one : *list) out.push_back(display_to_json(one));
    return out;
  });
  d.add("list_microphones", [](App& app, const Args&) -> Result<Json> {
    auto list = list_ffmpeg_devices(app);
    if (!list) return list.error();
    Json out = Json::array();
    for (const auto& one : *list) out.push_back(microphone_to_json(one));
    return out;
  });
}

}  // namespace vardel
