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

// The Opus encoder looks 312 samples (6.5 ms at 48 kHz) ahead: FFmpeg stamps each packet that
// much before its sound, and its WebM reader takes the codec delay the file names off the
// sound's times once more. Every WebM this FFmpeg writes with Opus, the capture's parts and the
// join of them alike, plays its sound 6.5 ms earlier than it came (measured: 6.5 ms in a part,
// 13.5 ms in a join of parts), unless the sound is moved later by as much when it is written.
inline constexpr const char* kOpusLookAheadSeconds = "0.0065";

// The capture backend of this system: the X11 screen grab with PulseAudio.
inline constexpr CaptureBackend kSystemCaptureBackend = CaptureBackend::x11grab;

}  // namespace vardel
