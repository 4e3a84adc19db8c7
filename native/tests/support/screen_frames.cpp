/*
 * Puts known colours and times on the X display and recovers them from a recorded file. The
 * painting side talks to Xlib under XlibLock; ScreenClock does so from its own thread and keeps a
 * history of what it showed. The reading side runs ffmpeg once per call, takes raw pixels from its
 * standard output and timestamps from its log, and pairs the two by frame index. Comparing a
 * frame's own time with the clock time seen in it then shows how far apart they are.
 */
#include "support/screen_frames.h"

#include <cmath>
#include <cstdlib>
#include <regex>

#include "capture/process/ffmpeg_process.h"
#include "framework/x11/xlib_threads.h"
#include "support/process.h"

// Last: Xlib's macros (None, True, Status...) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vardel::test {

using namespace std::chrono_literals;

bool paint_and_click(Rgb colour, int x, int y, bool click) {
  XlibLock lock;
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  // Packs the colour as 0xRRGGBB, so (255,0,0) becomes 0xFF0000. A new background is not drawn by
  // itself; the clear that follows paints it.
  XSetWindowBackground(d, root, (unsigned long)((colour.r << 16) | (colour.g << 8) | colour.b));
  XClearWindow(d, root);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  if (click) {
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
  }
  // Waits until the server has processed the whole burst, so the change is in effect when the
  // function returns true.
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

namespace {

constexpr int kClockBits = 20;
// With 20 bits the clock repeats after 4 * 1048576 = 4194304 ms, about 70 minutes. The stripes
// take 20 * 32 = 640 pixels of width.
constexpr double kClockStepMs = 4;
constexpr int kStripeWidth = 32, kStripeHeight = 24;
constexpr int kClockWidth = kClockBits * kStripeWidth;

std::uint64_t clock_step(double wall_ms) { return static_cast<std::uint64_t>(wall_ms / kClockStepMs); }

}  // namespace

ScreenClock::ScreenClock() {
  ::Display* d = nullptr;
  {
    // The lock ends with this block, before the thread starts and takes it for itself.
    XlibLock lock;
    d = XOpenDisplay(nullptr);
  }
  if (d) thread_ = std::thread([this, d] { run(d); });
}

ScreenClock::~ScreenClock() {
  // Must come before the join, as the thread leaves its loop only on this flag. Without a display
  // there is no thread to join.
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void ScreenClock::run(void* display) {
  auto* d = static_cast<::Display*>(display);
  Pixmap pixmap;
  GC gc;
  Window root;
  {
    XlibLock lock;
    root = DefaultRootWindow(d);
    pixmap = XCreatePixmap(d, root, kClockWidth, kStripeHeight, DefaultDepth(d, DefaultScreen(d)));
    gc = XCreateGC(d, pixmap, 0, nullptr);
  }
  std::optional<std::uint64_t> shown;
  while (running_) {
    const std::uint64_t step = clock_step(now_wall_ms());
    const auto low = static_cast<std::uint32_t>(step % (1u << kClockBits));
    // Gray code: step 5 (101) gives 111 and step 6 (110) gives 101, one stripe apart. A frame that
    // blends two neighbouring steps is therefore doubtful in one stripe only.
    const std::uint32_t code = low ^ (low >> 1);
    // An empty optional equals no step, so the first pass always paints. Later passes poll about
    // every millisecond and paint only when the step has changed.
    if (step != shown) {
      XlibLock lock;
      // The row is built off screen: black over the previous code, then a white stripe per set
      // bit, highest bit leftmost.
      XSetForeground(d, gc, 0);
      XFillRectangle(d, pixmap, gc, 0, 0, kClockWidth, kStripeHeight);
      XSetForeground(d, gc, 0xFFFFFF);
      for (int bit = 0; bit < kClockBits; ++bit)
        if (code >> (kClockBits - 1 - bit) & 1u)
          XFillRectangle(d, pixmap, gc, bit * kStripeWidth, 0, kStripeWidth, kStripeHeight);
      XCopyArea(d, pixmap, root, gc, 0, 0, kClockWidth, kStripeHeight, 0, 0);
      // Once the server has applied it: a starved server must not count a backlog of times
      // it put on screen all at once as shown.
      XSync(d, False);
      shown = step;
      // Taken only after the sync, so shown() never waits on mu_ for a slow X server.
      std::lock_guard history(mu_);
      shown_.push_back(static_cast<double>(step) * kClockStepMs);
    }
    std::this_thread::sleep_for(1ms);
  }
  XlibLock lock;
  XFreeGC(d, gc);
  XFreePixmap(d, pixmap);
  XCloseDisplay(d);
}

std::vector<double> ScreenClock::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

// The crop leaves 640 x 24 grey pixels, 15360 bytes a frame. showinfo logs one pts_time for each
// frame at info level, and passthrough keeps ffmpeg from repeating or dropping frames, which would
// break the pairing by index. Unreadable frames stay in the result without a clock time.
std::vector<ClockFrame> clock_frames(const std::filesystem::path& file, double near_ms) {
  auto r = run_process({"/usr/bin/ffmpeg", "-v", "info", "-copyts", "-i", file.string(), "-map", "0:v:0", "-vf",
                        "crop=" + std::to_string(kClockWidth) + ":" + std::to_string(kStripeHeight) + ":0:0,showinfo",
                        "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                       "", {}, 120s);
  static const std::regex pts(R"(pts_time:([0-9.eE+\-]+))");
  const std::size_t frame_bytes = std::size_t(kClockWidth) * kStripeHeight;
  const double period_ms = kClockStepMs * (1u << kClockBits);
  std::vector<ClockFrame> out;
  std::size_t i = 0;
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), pts); it != std::sregex_iterator(); ++it, ++i) {
    // Ends at the first timestamp whose pixels are not completely there.
    if ((i + 1) * frame_bytes > r.out.size()) break;
    ClockFrame f{std::stod((*it)[1]) * 1000, std::nullopt};
    const char* row = r.out.data() + i * frame_bytes + std::size_t(kStripeHeight / 2) * kClockWidth;
    std::uint32_t code = 0;
    bool readable = true;
    for (int bit = 0; bit < kClockBits && readable; ++bit) {
      // Samples the centre of each stripe (x = 16, 48, 80, ...) on the middle row, away from edges
      // that compression blurs.
      const int px = static_cast<unsigned char>(row[bit * kStripeWidth + kStripeWidth / 2]);
      readable = px < 64 || px > 192;  // black or white, nothing between
      code = code << 1 | (px > 192 ? 1u : 0u);
    }
    if (readable) {
      std::uint32_t step = 0;
      // Undoes the Gray code by folding in every right shift: 111 ^ 011 ^ 001 = 101, step 5.
      for (std::uint32_t g = code; g; g >>= 1) step ^= g;
      // The wall-clock time of that step in the period nearest near_ms.
      double at = std::floor(near_ms / period_ms) * period_ms + step * kClockStepMs;
      // The floor can pick the wrong period near a wrap. With near_ms 4194310 and step 1048575, at
      // starts as 8388604; one period less is 4194300, only 10 ms away, and wins.
      for (double k : {-period_ms, period_ms})
        if (std::abs(at + k - near_ms) < std::abs(at - near_ms)) at += k;
      f.shown_ms = at;
    }
    out.push_back(f);
  }
  return out;
}

std::vector<Frame> decoded_frames(const std::filesystem::path& file) {
  auto r = run_process({"/usr/bin/ffmpeg", "-v", "info", "-copyts", "-i", file.string(), "-map", "0:v:0", "-vf",
                        "scale=4:4,showinfo", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                       "", {}, 120s);
  std::vector<Frame> out;
  static const std::regex pts(R"(pts_time:([0-9.eE+\-]+))");
  std::size_t i = 0;
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), pts); it != std::sregex_iterator(); ++it, ++i) {
    // A frame is 48 bytes and pixel (1, 1) is the sixth, so its red byte is at 15 in frame 0 and
    // at 111 in frame 2.
    const std::size_t at = i * 4 * 4 * 3 + 5 * 3;  // the pixel (1, 1) of 4x4
    if (at + 3 > r.out.size()) break;
    auto c = [&](std::size_t k) { return int(static_cast<unsigned char>(r.out[at + k])); };
    out.push_back({std::stod((*it)[1]) * 1000, {c(0), c(1), c(2)}});
  }
  return out;
}

// Silence shorter than 50 ms is not reported, so beeps closer together than that count as one.
// Sound present from the very beginning has no silence end before it and is not counted.
std::vector<double> beep_starts(const std::filesystem::path& file) {
  auto r = run_process({"/usr/bin/ffmpeg", "-v", "info", "-copyts", "-i", file.string(), "-map", "0:a:0", "-af",
                        "silencedetect=noise=-30dB:duration=0.05", "-f", "null", "-"},
                       "", {}, 120s);
  static const std::regex event(R"(silence_(start|end): ([0-9.eE+\-]+))");
  std::vector<std::pair<bool, double>> events;  // (a silence's end, ms)
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), event); it != std::sregex_iterator(); ++it)
    events.emplace_back((*it)[1] == "end", std::stod((*it)[2]) * 1000);
  // A beep ends in silence again; the stream's own end also reads as a silence's end.
  std::vector<double> out;
  // Keeps a silence end directly followed by a silence start: an end at 1.0 s and a start at 1.1 s
  // give a beep at 1000 ms.
  for (std::size_t i = 0; i + 1 < events.size(); ++i)
    if (events[i].first && !events[i + 1].first) out.push_back(events[i].second);
  return out;
}

// The wide margin allows for colour shifts from lossy encoding. Each channel must be within 59.
bool looks_like(Rgb seen, Rgb want) {
  return std::abs(seen.r - want.r) < 60 && std::abs(seen.g - want.g) < 60 && std::abs(seen.b - want.b) < 60;
}

std::optional<double> first_frame_showing(const std::vector<Frame>& frames, Rgb want) {
  for (const auto& f : frames)
    if (looks_like(f.middle, want)) return f.pts_ms;
  return std::nullopt;
}

std::string describe(const std::vector<Frame>& frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Rgb c = frames[i].middle;
    // Compares with the previous frame, not with the start of the run, and sums the three
    // channels. A slow fade with steps of 60 or less therefore adds no line.
    const bool starts = i == 0 || std::abs(frames[i - 1].middle.r - c.r) + std::abs(frames[i - 1].middle.g - c.g) +
                                          std::abs(frames[i - 1].middle.b - c.b) > 60;
    if (starts)
      out += "\n" + std::to_string(int(frames[i].pts_ms)) + " (" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
             std::to_string(c.b) + ")";
  }
  return out + "\nlast " + (frames.empty() ? std::string("-") : std::to_string(int(frames.back().pts_ms))) + "\n";
}

}  // namespace vardel::test
