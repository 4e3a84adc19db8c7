#pragma once
// The capture backends and video encoders that decide the shape of every FFmpeg run.
#include <string>

namespace vardel {

enum class CaptureBackend { avfoundation = 0, gdigrab = 1, x11grab = 2 };

enum class VideoEncoder { h264_videotoolbox = 0, h264_mf = 1, libopenh264 = 2, libvpx_vp9 = 3 };

struct EncoderInfo {
  const char* name;          // FFmpeg's encoder name
  const char* extension;     // of the recording's files
  const char* content_type;  // of the recording
  const char* audio_codec;
};

const EncoderInfo& encoder_info(VideoEncoder e);
inline bool is_webm(VideoEncoder e) { return e == VideoEncoder::libvpx_vp9; }

// The capture backend of this system: the X11 screen grab with PulseAudio.
inline constexpr CaptureBackend kSystemCaptureBackend = CaptureBackend::x11grab;

}  // namespace vardel
