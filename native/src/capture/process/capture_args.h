#pragma once
// The FFmpeg argument lists of a capture run and the encoder choice.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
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

// How long (s) a screen frame may have waited for the encoder before it is left out, and how
// much longer in a part's first seconds: kStartLateSeconds at its first frame, kStartLateEasing
// less each second after, down to kLateFrameSeconds.
inline constexpr const char* kLateFrameSeconds = "0.1";
inline constexpr const char* kStartLateSeconds = "1.5";
inline constexpr const char* kStartLateEasing = "0.25";
// The video filters that leave out the frames that waited longer.
std::string late_frames_filter();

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
