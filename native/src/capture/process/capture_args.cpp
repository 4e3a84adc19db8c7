#include "capture/process/capture_args.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "capture/process/ffmpeg_process.h"
#include "capture/process/sidecar_output.h"
#include "core/utf8.h"
#include "framework/app.h"

namespace vardel {

int screen_queue_frames(int width, int height) {
  const double frame = 4.0 * std::max(width, 1) * std::max(height, 1);
  return static_cast<int>(std::clamp(kScreenQueueBytes / frame, 2.0, 512.0));
}

namespace {

std::string expr_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

std::string late_frames_filter(double queue_seconds) {
  const auto n = expr_number;
  const double start_late = std::min(kStartLateSeconds, queue_seconds - kQueueMarginFrames / kFrameRate);
  // setpts sees each frame's grab time (T, in s) and the wall clock (RTCTIME, in µs). Registers:
  //   0  the least of RTCTIME - T so far: the wall clock's µs at T = 0, as the quickest frame
  //      came through (the grab and the pipeline's own work)
  //   1  this frame's RTCTIME - T; it waited by as much more than register 0
  //   2  T of the last frame kept
  //   3  the run of frames left out that this one ends or extends
  //   4  how much longer (s) this frame waited than it may
  //   5  whether it is kept
  //   6  the frames left out so far
  // A frame left out prints the count and its run and moves kLeftOutShiftSeconds later; select
  // drops what lies that late. The others keep their time stamps.
  const std::string allowed =
      "max(" + n(kLateFrameSeconds) + "," + n(start_late) + "-" + n(kStartLateEasing) + "*(T-STARTT))";
  const std::string step = "min(" + n(kMaxFrameStepSeconds) + "," + n(kMinFrameStepSeconds) + "+ld(4))-" +
                           n(kFrameStepSlackSeconds);
  const std::string setpts = "st(1,RTCTIME-T*1000000);st(0,if(eq(N,0),ld(1),min(ld(0),ld(1))));"
                             "st(4,(ld(1)-ld(0))/1000000-" + allowed + ");"
                             "st(5,eq(N,0)+lte(ld(4),0)+gte(T-ld(2)," + step + "));"
                             "if(ld(5),st(2,T)+st(3,0),print(st(6,ld(6)+1)*" + n(kLeftOutLineBase) + "+min(st(3,ld(3)+1)," +
                             n(kLeftOutLineBase - 1) + ")));"
                             "PTS+not(ld(5))*" + n(kLeftOutShiftSeconds) + "/TB";
  return "setpts='" + setpts + "',select='lt(t," + n(kKeptBelowSeconds) + ")'";
}

std::optional<LeftOutLine> left_out_line(std::string_view line) {
  constexpr std::string_view kFraction = ".000000";
  if (!line.ends_with(kFraction)) return std::nullopt;
  std::string_view digits = line.substr(0, line.size() - kFraction.size());
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (v / kLeftOutLineBase == 0 || v % kLeftOutLineBase == 0 || v / kLeftOutLineBase > UINT32_MAX) return std::nullopt;
  return LeftOutLine{static_cast<unsigned>(v / kLeftOutLineBase), static_cast<unsigned>(v % kLeftOutLineBase)};
}

std::vector<std::string> build_capture_args(CaptureBackend backend, const Display& display,
                                            const std::optional<Microphone>& mic, VideoEncoder encoder,
                                            const std::filesystem::path& output, std::optional<double> time_base_ms) {
  const EncoderInfo& enc = encoder_info(encoder);
  std::vector<std::string> a = {"-hide_banner", "-nostats", "-loglevel", "info", "-progress", "pipe:1",
                                "-stats_period", "0.1", "-n"};
  auto add = [&](std::initializer_list<std::string> more) { a.insert(a.end(), more); };
  const std::string size = std::to_string(display.width) + "x" + std::to_string(display.height);
  const bool one_base = backend == CaptureBackend::x11grab && mic.has_value();
  switch (backend) {
    case CaptureBackend::avfoundation:
      add({"-f", "avfoundation", "-capture_cursor", "1", "-framerate", "30", "-pixel_format", "nv12", "-i",
           display.input + ":" + (mic ? mic->input : std::string("none"))});
      break;
    case CaptureBackend::gdigrab:
      add({"-thread_queue_size", "512", "-f", "gdigrab", "-framerate", "30", "-offset_x", std::to_string(display.x),
           "-offset_y", std::to_string(display.y), "-video_size", size, "-draw_mouse", "1", "-i", display.input});
      if (mic) add({"-thread_queue_size", "512", "-f", "dshow", "-i", "audio=" + mic->input});
      break;
    case CaptureBackend::x11grab: {
      // With a microphone both inputs count from one base, the wall-clock time of this call:
      // x11grab stamps each frame and PulseAudio each block of sound with the wall clock, and
      // FFmpeg would otherwise shift each input by its own first time stamp, which puts the
      // sound ahead of the picture by however much later the microphone opened.
      std::vector<std::string> on_base;
      if (one_base) {
        char base[32];
        std::snprintf(base, sizeof base, "%.3f", time_base_ms.value_or(now_wall_ms()) / 1000.0);
        on_base = {"-seek_timestamp", "1", "-ss", base};
      }
      // FFmpeg opens the encoder on a part's first frame and takes 0.3 to 0.9 s for it (VP9,
      // longer on a larger screen): the queue holds the frames grabbed meanwhile, so that the
      // part moves from its first frame (with 2 the grab waited, and every part began with 4
      // frames and a hole). It is bounded in bytes (a raw frame at 1920x1080 is 8 MiB), and the
      // late-frames filter keeps it short after the first seconds: when the machine cannot
      // keep up, the frames that waited too long are left out, instead of a queue that grows
      // by a second and is thrown away at the stop.
      a.insert(a.end(), on_base.begin(), on_base.end());
      add({"-thread_queue_size", std::to_string(screen_queue_frames(display.width, display.height)), "-f", "x11grab",
           "-framerate", "30", "-video_size", size, "-draw_mouse", "1", "-i", display.input + "+" + std::to_string(display.x) + "," + std::to_string(display.y)});
      if (mic) {
        a.insert(a.end(), on_base.begin(), on_base.end());
        add({"-thread_queue_size", "512", "-f", "pulse", "-i", mic->input});
      }
      break;
    }
  }
  std::string scale = "scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2";
  // The late frames are left out before they cost a scaling; the first frame never is.
  if (backend == CaptureBackend::x11grab)
    scale = late_frames_filter(screen_queue_frames(display.width, display.height) / kFrameRate) + "," + scale +
            ":threads=" + std::to_string(kScaleThreads);
  // On one base the file's first time stamp is where the first frame or sound came, whichever
  // was first; FFmpeg names both (showinfo lines), and the file is moved to start at 0.
  add({"-vf", one_base ? "split[v][first];[first]trim=end_frame=1,showinfo,nullsink;[v]" + scale : scale});
  // The sound's first time stamp is reported before it is moved for the Opus look-ahead, so it
  // names where the file's sound starts.
  if (one_base)
    add({"-af", std::string("asplit[a][first];[first]atrim=end_sample=1,ashowinfo,anullsink;[a]") +
                    (is_webm(encoder) ? std::string("asetpts=PTS+") + kOpusLookAheadSeconds + "/TB" : "anull")});
  add({"-c:v", enc.name, "-b:v", "4M", "-maxrate", "5M", "-bufsize", "8M", "-g", "60"});
  // No look-ahead: frames are encoded as they come, so a stop does not wait for a second of
  // queued frames to be encoded (the picture's quality measures the same).
  if (encoder == VideoEncoder::libvpx_vp9)
    add({"-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1", "-lag-in-frames", "0", "-threads",
         std::to_string(kEncoderThreads)});
  if (mic) add({"-c:a", enc.audio_codec, "-b:a", "128k"});
  add({"-pix_fmt", "yuv420p"});
  // Each frame keeps its grab time to the millisecond. In the default time base of the frame
  // rate (1/30 s) FFmpeg moves every frame onto the next free step of that grid, and the
  // frames came out 15 to 60 ms later than they were grabbed (measured), the picture behind
  // the sound by that much.
  if (one_base) add({"-enc_time_base:v", "1:1000", "-avoid_negative_ts", "make_zero"});
  // What FFmpeg has muxed reaches the file at least once a second (each packet is flushed, a
  // cluster or fragment spans at most a second), so a run killed outright loses about a second.
  add({"-flush_packets", "1"});
  if (encoder == VideoEncoder::libvpx_vp9) add({"-cluster_time_limit", "1000"});
  else add({"-frag_duration", "1000000", "-movflags", "+frag_keyframe+empty_moov+default_base_moof"});
  a.push_back(output.string());  // the path's own bytes, as the file system names it
  return a;
}

VideoEncoder scan_for_libopenh264(VideoEncoder dflt, const std::string& listing) {
  if (dflt != VideoEncoder::libopenh264) return dflt;
  std::size_t start = 0;
  while (start <= listing.size()) {
    auto nl = listing.find('\n', start);
    std::string line = listing.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto words = split_unicode_white_space(line);
    if (words.size() >= 2 && words[1] == "libopenh264") return VideoEncoder::libopenh264;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return VideoEncoder::libvpx_vp9;
}

VideoEncoder video_encoder_probe(App& app) {
  EncoderCell& cell = app.state<EncoderCell>();
  std::lock_guard lock(cell.mu);
  if (cell.value) return *cell.value;
  // This system's default is libopenh264 when FFmpeg has it; Debian's FFmpeg has not, so the
  // recordings are WebM (VP9 with Opus).
  auto listing = run_sidecar_output(app, {"-hide_banner", "-encoders"});
  cell.value = listing ? scan_for_libopenh264(VideoEncoder::libopenh264, listing->stdout_text) : VideoEncoder::libvpx_vp9;
  return *cell.value;
}

}  // namespace vardel
