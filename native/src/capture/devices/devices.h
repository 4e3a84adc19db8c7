#pragma once
// Displays and microphones: the records the page picks from, how they are listed on this
// system (the framework's monitors matched with the X server's RandR monitors; PulseAudio
// sources asked of the server through libpulse, or through FFmpeg's "-sources pulse" when that
// fails), the parsers of the other systems' FFmpeg device listings, and the lookup by id.
//
// Threads: the listings run in tasks; they ask the host for its monitors and wait for FFmpeg.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/process/encoders.h"
#include "core/app_error.h"
#include "core/json.h"
#include "framework/monitors.h"
#include "framework/x11/xrandr_monitors.h"

namespace vardel {

class App;

struct Display {
  std::string id;     // stable between listings: the RandR monitor's name
  std::string name;   // the monitor's name, or "Display {n}"
  std::string input;  // FFmpeg's video input: the X display name (":99")
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  bool is_primary = false;

  bool operator==(const Display&) const = default;
};

struct Microphone {
  std::string id;
  std::string name;
  std::string input;  // FFmpeg's audio input

  bool operator==(const Microphone&) const = default;
};

Json display_to_json(const Display& d);
Json microphone_to_json(const Microphone& m);

// What a monitor was matched with: the display id and FFmpeg's input.
struct DisplayMatch {
  std::string id;
  std::string input;
};

// The Display records, in monitor order, of the monitors that have a match. A display is the
// primary one when it has the primary monitor's place and size (monitors may overlap, as the
// whole screen does with a monitor carved from its corner).
std::vector<Display> name_displays(const std::vector<Monitor>& monitors, const std::vector<std::optional<DisplayMatch>>& matches,
                                   const std::optional<Monitor>& primary);
void sort_displays_primary_first(std::vector<Display>& displays);

template <class T>
std::optional<T> find_device(const std::vector<T>& list, const std::string& id) {
  for (const auto& d : list)
    if (d.id == id) return d;
  return std::nullopt;
}

AppError device_unavailable_error();
AppError display_list_error();

// Whether the display is no longer on the screen as it was listed: its RandR monitor gone, or at
// another place or of another size.
bool display_left_screen(const RandrScreen& screen, const Display& display);

// The displays of this system; the start looks the chosen one up again in a fresh list.
Result<std::vector<Display>> list_display_devices(App& app);
// The microphones of the system's capture backend.
Result<std::vector<Microphone>> list_ffmpeg_devices(App& app, CaptureBackend backend = kSystemCaptureBackend);
// The x11grab microphones from FFmpeg's "-sources pulse" listing, and from the sources libpulse
// reported (the same records for the same sources).
Result<std::vector<Microphone>> list_ffmpeg_pulse_microphones(App& app);
std::vector<Microphone> pulse_source_microphones(const std::vector<std::pair<std::string, std::string>>& sources);

// Listing parsers.
struct AvfoundationListing {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> screens;  // (device index, screen number)
  std::vector<std::pair<std::uint32_t, std::string>> audio;      // (device index, name)
};
AvfoundationListing parse_avfoundation_listing(const std::string& stderr_text);
std::vector<Microphone> parse_dshow_microphones(const std::string& stderr_text);
std::vector<std::pair<std::string, std::string>> parse_pulse_sources(const std::string& text);
std::vector<Microphone> pulse_sources_to_microphones(const std::vector<std::pair<std::string, std::string>>& sources);
// The x11grab microphone list from the "-sources pulse" run's output.
std::vector<Microphone> pulse_microphones(const std::string& stdout_text, const std::string& stderr_text);

void register_device_commands(class Dispatcher& d);

}  // namespace vardel
