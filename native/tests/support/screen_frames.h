#pragma once
// What a recording test shows on the X display and reads back from the file: the root window's
// colour (with a click in the same burst of requests), every decoded frame with its own time, and
// where beeps start in its sound.
#include <filesystem>
#include <optional>
#include <string>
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

// Where each run of one colour starts, a line each, and the last frame: "\n0 (0,0,0)\n266 (255,0,0)\n...\nlast 1200\n".
std::string describe(const std::vector<Frame>& frames);

}  // namespace vardel::test
