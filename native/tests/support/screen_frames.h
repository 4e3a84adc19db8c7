#pragma once
// What a recording test shows on the X display and reads back from the file: the root window's
// colour (with a click in the same burst of requests), every decoded frame with its own time, and
// where beeps start in its sound.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vardel::test {

struct Rgb {
  int r, g, b;
};

// The root window of $DISPLAY turns to the colour and, when asked, a left click is made at
// (x, y), in one burst of requests on one connection: the server applies both within
// microseconds of each other. False when the display cannot be opened.
bool paint_and_click(Rgb colour, int x, int y, bool click);

struct Frame {
  double pts_ms;
  Rgb middle;
};

// Every video frame of the file with its own presentation time (nothing shifted to zero).
std::vector<Frame> decoded_frames(const std::filesystem::path& file);

// The starts (ms, on the file's own time axis) of the beeps in the file's first sound stream:
// where silence ends and begins again.
std::vector<double> beep_starts(const std::filesystem::path& file);

bool looks_like(Rgb seen, Rgb want);
std::optional<double> first_frame_showing(const std::vector<Frame>& frames, Rgb want);

// A wall clock on the screen, so that every frame names the moment it shows: a thread paints
// the wall-clock time, in 4 ms steps, as a row of 20 black and white stripes (32 x 24 pixels
// each, Gray-coded: neighbouring steps differ in one stripe) at the top left of the root window
// of $DISPLAY, each time in one request, so that a grab never sees half of one.
class ScreenClock {
 public:
  ScreenClock();
  ~ScreenClock();
  ScreenClock(const ScreenClock&) = delete;
  ScreenClock& operator=(const ScreenClock&) = delete;
  // False when the display could not be opened.
  bool running() const { return thread_.joinable(); }
  // The times (wall-clock ms, in the clock's 4 ms steps) the clock has shown so far, in order,
  // each once the X server had put it on screen.
  std::vector<double> shown() const;

 private:
  void run(void* display);
  std::atomic<bool> running_{true};
  mutable std::mutex mu_;
  std::vector<double> shown_;
  std::thread thread_;
};

struct ClockFrame {
  double pts_ms;
  std::optional<double> shown_ms;  // the wall-clock time (ms) the clock showed; none when unreadable
};

// Every video frame of the file with its own presentation time and the time the screen clock
// showed in it, taken as the one nearest near_ms (the clock's steps repeat every 70 minutes).
std::vector<ClockFrame> clock_frames(const std::filesystem::path& file, double near_ms);

// Where each run of one colour starts, a line each, and the last frame: "\n0 (0,0,0)\n266 (255,0,0)\n...\nlast 1200\n".
std::string describe(const std::vector<Frame>& frames);

}  // namespace vardel::test
