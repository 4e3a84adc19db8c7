/*
 * Looks up an encoder's FFmpeg names in a static table, whose rows must stay in the order of
 * VideoEncoder's values.
 */
#include "capture/process/encoders.h"

namespace vardel {

const EncoderInfo& encoder_info(VideoEncoder e) {
  static const EncoderInfo table[] = {
      {"h264_videotoolbox", "mp4", "video/mp4", "aac"},
      {"h264_mf", "mp4", "video/mp4", "aac"},
      {"libopenh264", "mp4", "video/mp4", "aac"},
      {"libvpx-vp9", "webm", "video/webm", "libopus"},
  };
  return table[static_cast<int>(e)];
}

}  // namespace vardel
