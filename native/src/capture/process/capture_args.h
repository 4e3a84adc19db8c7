#pragma once
// The FFmpeg argument lists of a capture run and the encoder choice.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/devices/devices.h"
#include "capture/process/encoders.h"

namespace vardel {

class App;

// time_base_ms: the wall-clock time (ms) an x11grab run with a microphone counts both inputs
// from; by default the time of the call, which comes before the run's first frame and sound.
std::vector<std::string> build_capture_args(CaptureBackend backend, const Display& display,
                                            const std::optional<Microphone>& mic, VideoEncoder encoder,
                                            const std::filesystem::path& output,
                                            std::optional<double> time_base_ms = std::nullopt);

// The screen's input queue: the raw frames that may wait for the encoder, as many as fit in
// kScreenQueueBytes (4 bytes a pixel), at least 2 and at most 512.
inline constexpr double kScreenQueueBytes = 256.0 * 1024 * 1024;
int screen_queue_frames(int width, int height);
// The encoder's threads: beyond them VP9 at 1920 wide gains little, and each costs FFmpeg
// memory and time at the encoder's opening.
inline constexpr int kEncoderThreads = 8;
// The scaling's threads (slices of each frame): on one thread, turning a raw frame of a large
// screen into the encoder's picture takes most of FFmpeg's main thread (24 to 28 ms a frame at
// 3840x2160, 8 to 12 on eight), and the encoder and the queue wait for it.
inline constexpr int kScaleThreads = 8;

// The frames of a part that waited for the encoder too long are left out before they cost a
// scaling and an encoding, a few at a time, so that the picture keeps moving at a lower rate
// instead of falling further behind the screen.
//
// A frame may wait kLateFrameSeconds and still be kept with all its neighbours; in a part's
// first seconds longer, as FFmpeg opens the encoder after the first frame and encodes its
// first picture: kStartLateSeconds at its first frame, kStartLateEasing less each second
// after, down to kLateFrameSeconds. The start's allowance leaves kQueueMarginFrames of the
// screen's queue free: once frames are left out the queue empties faster than the grab fills
// it, so the queue is never full and the grab never waits. (Half the queue left frames out at
// every part's start at 1920x1080 on a machine that was hardly busy.)
inline constexpr double kLateFrameSeconds = 0.1;
inline constexpr double kStartLateSeconds = 1.0;
inline constexpr double kStartLateEasing = 0.5;
inline constexpr double kQueueMarginFrames = 3;
// A frame that waited longer is kept when enough time has passed on screen since the last
// frame kept: kMinFrameStepSeconds (every other frame) when it is just over its allowance, as
// much more as it is over, up to kMaxFrameStepSeconds (one frame in five: the picture stands
// still for 0.17 s at most). A step counts as reached kFrameStepSlackSeconds early, as the
// grab's time stamps wander.
inline constexpr double kFrameRate = 30;
inline constexpr double kMinFrameStepSeconds = 2 / kFrameRate;
inline constexpr double kMaxFrameStepSeconds = 0.15;
inline constexpr double kFrameStepSlackSeconds = 0.25 / kFrameRate;
// A frame left out is moved kLeftOutShiftSeconds later and then dropped by everything past
// kKeptBelowSeconds: kept frames lie far below it (a part is never that long), left-out ones
// far above.
inline constexpr double kLeftOutShiftSeconds = 1e9;
inline constexpr double kKeptBelowSeconds = kLeftOutShiftSeconds / 2;
// The video filters that leave out the late frames; queue_seconds: how long the screen's queue
// lasts at the frame rate.
std::string late_frames_filter(double queue_seconds);
// Each frame left out writes one line to FFmpeg's error output that holds only a number, as
// "%f" writes it: the frames left out so far times kLeftOutLineBase plus the run this one is
// in (kLeftOutLineBase - 1 at most), "2001.000000" for the second frame left out, the first
// of its run. The count grows with every line, so FFmpeg never folds two into "Last message
// repeated".
inline constexpr unsigned kLeftOutLineBase = 1000;
struct LeftOutLine {
  unsigned frames;  // left out so far
  unsigned run;
};
std::optional<LeftOutLine> left_out_line(std::string_view line);

// The cell of the encoder choice: filled once per run of the program, never changed after.
// Managed state (registered by run).
struct EncoderCell {
  std::mutex mu;  // held by the one caller that fills the cell
  std::optional<VideoEncoder> value;
};

// The encoder of every recording of this run of the program, settled once (the first caller
// asks FFmpeg for its encoders; the others wait for that and read the value).
VideoEncoder video_encoder_probe(App& app);

// The system's default encoder is kept unless it is libopenh264 and FFmpeg's encoder listing
// lacks it, which gives libvpx-vp9.
VideoEncoder scan_for_libopenh264(VideoEncoder dflt, const std::string& listing);

}  // namespace vardel
