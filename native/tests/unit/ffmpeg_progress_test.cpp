/*
 * Feeds hand-written FFmpeg output to the capture code and compares the results with worked
 * values; the tests start no process. Stdout and stderr lines pass through a ProgressReader into a
 * ProgressState, and the progress line that closes a report is what can yield the capture start
 * and a sample. The channel tests send such lines as events through read_ffmpeg_events, which
 * publishes a RunStatus. The remaining tests cover error texts, argument lists and the encoder
 * scan. Clock values are in milliseconds, while a sample's media time and FFmpeg's own timestamps
 * are in seconds.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "capture/process/capture_args.h"
#include "capture/process/ffmpeg_process.h"

namespace vardel {
namespace {

// One simulated run: the reader, the state it fills and the last capture start it returned. The
// spawn is set at 10,000 ms, so the clock values in the tests read as offsets from there.
struct Feed {
  ProgressState p;
  ProgressReader r;
  std::optional<double> began;
  Feed() { p.spawned_at = 10'000; }
  void line(std::string_view l, double now) {
    // The reader returns a start just when it has determined one, so later lines without a result
    // must not erase it.
    if (auto b = r.on_stdout_line(l, p, now)) began = b;
  }
  // Sends a report in FFmpeg's order. The progress line has to come last, because it closes the
  // report and makes the reader act on the values before it.
  void block(const char* frame, const char* out_time_us, double now) {
    line(std::string("frame=") + frame, now);
    line(std::string("out_time_us=") + out_time_us, now);
    line("progress=continue", now);
  }
};

TEST(FfmpegProgress, NoSampleBeforeTheFirstFrame) {
  Feed f;
  // The media time is noted even with zero frames, 700,000 µs being 700 ms, but neither a start
  // nor a sample may come from it.
  f.block("0", "700000", 10'100);
  f.line("progress=continue", 10'200);
  EXPECT_FALSE(f.p.capture_started_at);
  EXPECT_TRUE(f.p.samples.empty());
  EXPECT_EQ(f.p.max_media_ms, 700);
  EXPECT_FALSE(f.began);
}

TEST(FfmpegProgress, CaptureStartIsClampedToTheSpawn) {
  Feed late;
  late.block("3", "500000", 12'000);
  ASSERT_TRUE(late.began);
  // The start is the report's time minus its media time: 12,000 - 500 = 11,500.
  EXPECT_EQ(*late.began, 11'500);
  Feed early;
  early.block("3", "500000", 10'200);
  // Here 10,200 - 500 = 9,700 would lie before the process existed, so the spawn time is used.
  EXPECT_EQ(*early.began, 10'000);
  // A wall clock gone back behind the spawn still gives a start, no later than now.
  Feed back;
  back.block("1", "0", 9'000);
  EXPECT_EQ(*back.began, 9'000);
}

// The first progress report comes late by what FFmpeg had captured and not yet written: the
// capture start is the first frame's own time from the screen input's banner.
TEST(FfmpegProgress, TheScreenInputsBannerGivesTheFirstFramesTime) {
  struct Case {
    const char* what;
    std::vector<std::string> banner;
    // Without a usable banner this is 12,000 - 1 = 11,999. With one it is the banner's start in
    // seconds turned into milliseconds: 10.700250 gives 10,700.25.
    double started;  // for a first report at 12,000 with out_time 1 ms
    bool on_wall_clock;
  };
  // Only the screen input's banner counts: the microphone's later start of 10.9 is ignored, and so
  // is a start that belongs to lavfi. A start of 9.0 lies before the spawn and is raised to
  // 10,000.
  const std::vector<Case> cases = {
      {"x11grab", {"Input #0, x11grab, from ':90+0,0':", "  Duration: N/A, start: 10.700250, bitrate: 245760 kb/s"}, 10'700.25, true},
      {"x11grab and a microphone",
       {"Input #0, x11grab, from ':90+0,0':", "Duration: N/A, start: 10.5, bitrate: 1 kb/s",
        "Input #1, pulse, from 'vardel_quiet':", "Duration: N/A, start: 10.9, bitrate: 1536 kb/s"},
       10'500, true},
      {"before the spawn", {"Input #0, x11grab, from ':1':", "Duration: N/A, start: 9.0, bitrate: 1 kb/s"}, 10'000, true},
      {"another input", {"Input #0, lavfi, from 'testsrc':", "Duration: N/A, start: 10.5, bitrate: N/A"}, 11'999, false},
      {"no number", {"Input #0, x11grab, from ':1':", "Duration: N/A, start: N/A, bitrate: N/A"}, 11'999, false},
      {"no banner", {}, 11'999, false},
  };
  for (const auto& c : cases) {
    Feed f;
    // The banner must be fed before the first report, since that report fixes the start.
    for (const auto& l : c.banner) f.r.on_stderr_line(l, f.p);
    f.block("1", "1000", 12'000);
    ASSERT_TRUE(f.began) << c.what;
    EXPECT_DOUBLE_EQ(*f.began, c.started) << c.what;
    EXPECT_EQ(f.p.frames_on_wall_clock, c.on_wall_clock) << c.what;
    // The first sample is the first frame; a later one is the moment its media time shows.
    ASSERT_EQ(f.p.samples.size(), 1u);
    EXPECT_DOUBLE_EQ(f.p.samples[0].wall, c.started) << c.what;
    EXPECT_EQ(f.p.samples[0].media, 0) << c.what;
    f.block("40", "1400000", 13'100);
    ASSERT_EQ(f.p.samples.size(), 2u);
    // With frames on the wall clock a sample's time is the start plus its media time, 10,700.25 +
    // 1,400 = 12,100.25 in the first row. Otherwise the arrival of the report, 13,100, is the best
    // time known.
    EXPECT_DOUBLE_EQ(f.p.samples[1].wall, c.on_wall_clock ? c.started + 1400 : 13'100) << c.what;
    EXPECT_EQ(f.p.samples[1].media, 1.4) << c.what;
    EXPECT_EQ(f.p.stderr_tail.size(), c.banner.size()) << c.what;
  }
}

TEST(FfmpegProgress, UnparsableValuesKeepThePreviousOnes) {
  Feed f;
  // An unreadable media time leaves the maximum at 0, but the two frames still count, so this
  // report gives the first sample.
  f.block("2", "N/A", 11'000);
  EXPECT_EQ(f.p.max_media_ms, 0);
  // The unreadable frame count keeps the earlier 2, so the report is still sampled.
  f.block("x", "1500000", 12'000);
  EXPECT_EQ(f.p.max_media_ms, 1500);
  f.block("+4", "N/A", 13'000);
  EXPECT_EQ(f.p.max_media_ms, 1500);
  f.line("out_time_us=-5", 13'500);
  f.line("progress=continue", 13'500);
  EXPECT_EQ(f.p.max_media_ms, 1500);  // a negative time counts as 0
  // The reports at 11,000, 12,000 and 13,000 each gave a sample. The one at 13,500 came only 500
  // ms after the last and gave none.
  ASSERT_EQ(f.p.samples.size(), 3u);
  EXPECT_EQ(f.p.samples[0].media, 0);  // the first sample is the media base
  EXPECT_EQ(f.p.samples[1].media, 1.5);
  // Spaces around the key and the value are trimmed. The two malformed lines after it change
  // nothing, and progress=end closes a report just as continue does.
  f.line("   out_time_us  =  2000000  ", 15'000);
  f.line("a=b=c", 15'000);
  f.line("no equals sign", 15'000);
  f.line("progress=end", 15'000);
  EXPECT_EQ(f.p.max_media_ms, 2000);
  f.line("out_time_us=99999999999999999999", 16'000);  // overflow: ignored
  f.line("progress=continue", 16'000);
  EXPECT_EQ(f.p.max_media_ms, 2000);
}

TEST(FfmpegProgress, SamplesAreOneIntervalApartAndThinOut) {
  Feed f;
  f.block("1", "0", 10'000);
  // Only 400 ms after the first sample, less than the interval of 1,000, so nothing is added.
  f.block("2", "400000", 10'400);
  EXPECT_EQ(f.p.samples.size(), 1u);
  double now = 11'000;
  // Stops one sample short of the limit, so that the next report alone sets off the thinning.
  while (f.p.samples.size() < 1799) {
    f.block("5", std::to_string(static_cast<long long>((now - 10'000) * 1000)).c_str(), now);
    now += 1000;
  }
  EXPECT_EQ(f.p.sample_interval_ms, 1000);
  // The 1,800th sample: every second one is dropped, which leaves 900, and the interval doubles,
  // so a long recording keeps a bounded list that still covers its whole length.
  f.block("5", "1", now);
  EXPECT_EQ(f.p.samples.size(), 900u);
  EXPECT_EQ(f.p.sample_interval_ms, 2000);
  EXPECT_EQ(f.p.samples[1].wall, 12'000);  // the 3rd sample became the 2nd
  // Another 900 samples at the wider spacing fill the list again, and the second thinning doubles
  // the interval to 4,000.
  while (f.p.sample_interval_ms == 2000) {
    now += 2000;
    f.block("5", "1", now);
  }
  EXPECT_EQ(f.p.samples.size(), 900u);
  EXPECT_EQ(f.p.sample_interval_ms, 4000);
}

TEST(FfmpegProgress, ReaderPublishesStartExitAndTail) {
  Channel<SidecarEvent> events;
  Guarded<ProgressState> progress;
  Watch<RunStatus> status;
  for (int i = 0; i < 25; ++i) events.send({SidecarEvent::Kind::Stderr, "  line " + std::to_string(i) + "  ", {}});
  events.send({SidecarEvent::Kind::Stderr, "   ", {}});
  events.send({SidecarEvent::Kind::Stderr, "Input #0, x11grab, from ':1':", {}});
  events.send({SidecarEvent::Kind::Stderr, "  Duration: N/A, start: 0.004, bitrate: N/A", {}});
  events.send({SidecarEvent::Kind::Stdout, "frame=1", {}});
  events.send({SidecarEvent::Kind::Stdout, "progress=continue", {}});
  events.send({SidecarEvent::Kind::Error, "pipe broke", {}});
  events.send({SidecarEvent::Kind::Terminated, {}, 3});
  // Closed before the reader runs: it handles what is queued and then returns, so the test needs
  // no second thread.
  events.close();
  read_ffmpeg_events(events, progress, status, [] { return 5.0; }, {});
  RunStatus s = status.get();
  EXPECT_TRUE(s.exited);
  EXPECT_EQ(s.exit_code, 3);
  EXPECT_EQ(s.started, 4.0);  // the banner's first frame, not the report's time
  auto tail = progress.with([](ProgressState& p) { return p.stderr_tail; });
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(tail.front(), "line 8");
  EXPECT_EQ(tail.back(), "pipe broke");

  Channel<SidecarEvent> silent;
  Watch<RunStatus> status2;
  // A channel that closes without a Terminated event still counts as an exit, but with no exit
  // code, so waiting code is released.
  silent.close();
  read_ffmpeg_events(silent, progress, status2, [] { return 0.0; }, {});
  EXPECT_TRUE(status2.get().exited);
  EXPECT_FALSE(status2.get().exit_code);
  EXPECT_FALSE(status2.get().started);
}

TEST(FfmpegErrors, AnInputThatFailsMidRunIsNamed) {
  // An input name may itself contain colons, as the X11 one does, so a line cannot simply be split
  // at its first colon.
  const std::vector<std::string> inputs = {":90+0,0", "vardel_sine"};
  struct Case {
    std::string line;
    std::optional<std::string> input;
  };
  // A line names an input when, once trimmed, it starts with the input's full name, then a colon
  // and a message. A longer name with the same beginning, a tag in front or an empty message does
  // not match.
  const std::vector<Case> cases = {
      {"vardel_sine: Generic error in an external library", "vardel_sine"},
      {"  :90+0,0: Input/output error ", ":90+0,0"},
      {"vardel_sine2: Generic error in an external library", std::nullopt},
      {"[pulse @ 0x1] vardel_sine: oops", std::nullopt},
      {"vardel_sine:", std::nullopt},
      {"Input #1, pulse, from 'vardel_sine':", std::nullopt},
      // Put on the run's time base, a live input reports that it cannot seek, and reads on.
      {"vardel_sine: could not seek to position 1797480612.191", std::nullopt},
      {":90+0,0: could not seek to position 1797480612.191", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(failed_input(inputs, c.line), c.input) << c.line;

  // The reader publishes the first such input while the run goes on.
  Channel<SidecarEvent> events;
  Guarded<ProgressState> progress;
  // The reader takes the input names from the shared state, so they must be set before it runs.
  progress.with([&](ProgressState& p) { p.inputs = inputs; });
  Watch<RunStatus> status;
  events.send({SidecarEvent::Kind::Stderr, "vardel_sine: Generic error in an external library", {}});
  events.send({SidecarEvent::Kind::Stderr, ":90+0,0: Input/output error", {}});
  events.close();
  read_ffmpeg_events(events, progress, status, [] { return 0.0; }, {});
  // The second failing input does not replace the first, and no exit event is needed for this to
  // be published.
  EXPECT_EQ(status.get().input_ended, "vardel_sine");
}

TEST(FfmpegErrors, Classification) {
  struct Case {
    std::vector<std::string> lines;
    // Chooses the fallback for unrecognised output: could not start when true, stopped
    // unexpectedly when false. The known texts bring their own message.
    bool at_start;
    std::string message;
  };
  const std::string perm = "Vardel Recorder is not allowed to record the screen or microphone. Check its permissions and try again.";
  // When several known texts occur, precedence decides: the busy device wins over the full disk in
  // the second row.
  std::vector<Case> cases = {
      {{"x", "Permission Denied"}, true, perm},
      {{"resource busy", "No space left on device"}, true, "The screen or microphone is being used by another app. Close it and try again."},
      {{"pulse: Connection refused"}, true, "The microphone could not be opened. Pick another microphone or record without one."},
      {{"Can't open display :5"}, false, "Could not connect to the X display. Recording needs an X11 session."},
      {{"write failed: No space left on device"}, false, "The disk is full. Free some space and try again."},
      {{"Unknown encoder 'x'"}, true, "This computer's video encoder could not be started."},
      {{"something else"}, true, "The recording could not start. Check that the display and microphone are available."},
      {{}, false, "The recording stopped unexpectedly. What was captured so far has been kept."},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ffmpeg_error(c.lines, c.at_start), c.message) << c.lines.size();
}

Display display_at(const std::string& input, int x, int y, unsigned w, unsigned h) {
  Display d;
  d.id = "d";
  d.input = input;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  return d;
}

TEST(CaptureArgs, X11WithMicrophoneAndVp9) {
  Microphone mic{"vardel_sine", "Sine", "vardel_sine"};
  // The last argument is the time base in milliseconds. It appears as -ss in seconds, cut to
  // 1797445426.541, and -seek_timestamp makes FFmpeg take it as an absolute timestamp. Both inputs
  // get the same value, so picture and sound share one zero point.
  auto a = build_capture_args(CaptureBackend::x11grab, display_at(":99", 640, 0, 640, 800), mic, VideoEncoder::libvpx_vp9,
                              "/r/.work/s/segment-0.webm", 1797445426541.4);
  // The late frames are left out before the scaling (which frames: the LateFrames tests).
  const std::string scale =
      late_frames_filter(131 / kFrameRate) +
      ",scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2:threads=8";
  // Order matters, as FFmpeg applies options to the next input or output. Each filter splits off a
  // branch that passes just the first frame or sample to showinfo or ashowinfo and then discards
  // it. The line printed there is how ProgressReader learns the first timestamps. The picture is
  // scaled to even sizes, which yuv420p needs.
  std::vector<std::string> expected = {
      "-hide_banner", "-nostats", "-loglevel", "info", "-progress", "pipe:1", "-stats_period", "0.1", "-n",
      "-seek_timestamp", "1", "-ss", "1797445426.541", "-thread_queue_size", "131", "-f", "x11grab", "-framerate", "30",
      "-video_size", "640x800", "-draw_mouse", "1", "-i", ":99+640,0", "-seek_timestamp", "1", "-ss", "1797445426.541",
      "-thread_queue_size", "512", "-f", "pulse", "-i", "vardel_sine", "-vf",
      "split[v][first];[first]trim=end_frame=1,showinfo,nullsink;[v]" + scale, "-af",
      "asplit[a][first];[first]atrim=end_sample=1,ashowinfo,anullsink;[a]asetpts=PTS+0.0065/TB", "-c:v",
      "libvpx-vp9", "-b:v", "4M", "-maxrate", "5M", "-bufsize", "8M", "-g", "60", "-deadline", "realtime", "-cpu-used",
      "8", "-row-mt", "1", "-lag-in-frames", "0", "-threads", "8", "-c:a", "libopus", "-b:a", "128k", "-pix_fmt", "yuv420p",
      "-enc_time_base:v", "1:1000", "-avoid_negative_ts", "make_zero", "-flush_packets", "1", "-cluster_time_limit", "1000", "/r/.work/s/segment-0.webm"};
  EXPECT_EQ(a, expected);
  // Read back from the arguments themselves, so the value is the one FFmpeg was given: the 0.4 ms
  // lost in formatting is gone here too.
  EXPECT_EQ(args_time_base_ms(a), 1797445426541.0);
  // Without a microphone there is one input: it keeps its own start, and no filter reports it.
  auto alone = build_capture_args(CaptureBackend::x11grab, display_at(":99", 0, 0, 640, 800), std::nullopt,
                                  VideoEncoder::libvpx_vp9, "/o.webm", 1797445426541.4);
  EXPECT_FALSE(args_time_base_ms(alone));
  EXPECT_EQ(std::find(alone.begin(), alone.end(), "-af"), alone.end());
  EXPECT_EQ(*(std::find(alone.begin(), alone.end(), "-vf") + 1), scale);
}

// A run with one base: the file starts at the earlier of the first frame and the first sound,
// and every report's media time counts from there.
TEST(FfmpegProgress, OneBaseStartsAtTheFirstFrameOrSound) {
  // The start is the base plus the earlier of the two times, and media time loses the same offset.
  // With sound at 760 that is 100,000 + 760 = 100,760, and 1,500 - 760 = 740. Without a sound line
  // the frame alone decides.
  struct Case {
    const char* what;
    std::optional<double> video_ms, audio_ms;
    double started, media_at_1500;
  };
  const std::vector<Case> cases = {
      {"sound after the frame", 800, 850, 100'800, 700},
      {"sound before the frame", 800, 760, 100'760, 740},
      {"no sound reported yet", 800, std::nullopt, 100'800, 700},
  };
  for (const auto& c : cases) {
    ProgressState p;
    p.spawned_at = 100'000;
    p.time_base_ms = 100'000;
    ProgressReader r;
    r.on_stdout_line("frame=1", p, 101'000);
    r.on_stdout_line("out_time_us=900000", p, 101'000);
    // With a time base set, a report that has frames is not enough: the start has to wait for the
    // first frame's own time.
    EXPECT_FALSE(r.on_stdout_line("progress=continue", p, 101'000)) << c.what << ": no showinfo line yet";
    char line[160];
    if (c.video_ms) {
      std::snprintf(line, sizeof line, "[Parsed_showinfo_2 @ 0x5650a5cf8440] n:   0 pts: 1 pts_time:%.6f pos: -1 fmt:bgr0",
                    *c.video_ms / 1000);
      r.on_stderr_line(line, p);
    }
    if (c.audio_ms) {
      std::snprintf(line, sizeof line, "[Parsed_ashowinfo_7 @ 0x5650a5cfc100] n:0 pts:1 pts_time:%.6f pos:-1 fmt:s16",
                    *c.audio_ms / 1000);
      r.on_stderr_line(line, p);
    }
    r.on_stderr_line("[Parsed_showinfo_2 @ 0x5650a5cf8440] n:   1 pts: 1 pts_time:9.0 pos: -1", p);  // only the first counts
    auto began = r.on_stdout_line("progress=continue", p, 101'100);
    ASSERT_TRUE(began) << c.what;
    EXPECT_DOUBLE_EQ(*began, c.started) << c.what;
    EXPECT_TRUE(p.frames_on_wall_clock) << c.what;
    r.on_stdout_line("out_time_us=1500000", p, 102'200);
    r.on_stdout_line("progress=continue", p, 102'200);
    EXPECT_DOUBLE_EQ(p.max_media_ms, c.media_at_1500) << c.what;
    ASSERT_EQ(p.samples.size(), 2u) << c.what;
    // Start plus media time is 101,500 in every row, not the report's 102,200. The two samples can
    // lie just 700 ms apart, so the sampling interval is not measured between these wall times.
    EXPECT_DOUBLE_EQ(p.samples[1].wall, c.started + c.media_at_1500) << c.what;
  }
}

TEST(CaptureArgs, TheScreenQueueHoldsAQuarterGibibyteOfFrames) {
  struct Case {
    int width, height, frames;
  };
  // At four bytes a pixel, a 1920x1080 frame takes 8,294,400 bytes, and 268,435,456 divided by
  // that is 32.4, cut to 32. At 320x200 the result would be 1,048 and is capped, at 16384x16384 it
  // would be 0 and is raised to 2. An empty size gets the cap instead of a division by zero.
  const Case cases[] = {
      {1920, 1080, 32}, {1280, 800, 65}, {640, 800, 131}, {3840, 2160, 8},
      {320, 200, 512},  // capped at FFmpeg's usual
      {16384, 16384, 2},  // never fewer than 2
      {0, 0, 512},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_queue_frames(c.width, c.height), c.frames) << c.width << "x" << c.height;
  auto a = build_capture_args(CaptureBackend::x11grab, display_at(":99", 0, 0, 1920, 1080), std::nullopt,
                              VideoEncoder::libvpx_vp9, "/o.webm");
  EXPECT_EQ(*(std::find(a.begin(), a.end(), "-thread_queue_size") + 1), "32");
}

TEST(CaptureArgs, OtherBackends) {
  auto tail = [](const std::vector<std::string>& a, std::size_t n) { return std::vector<std::string>(a.end() - n, a.end()); };
  auto find = [](const std::vector<std::string>& a, const std::string& s) { return std::find(a.begin(), a.end(), s) != a.end(); };
  auto av = build_capture_args(CaptureBackend::avfoundation, display_at("3", 0, 0, 1, 1), std::nullopt,
                               VideoEncoder::h264_videotoolbox, "/o.mp4");
  // AVFoundation takes the screen and the microphone as one input, written as two indices; none
  // stands for no sound, and then no audio codec may be given.
  EXPECT_TRUE(find(av, "3:none"));
  EXPECT_FALSE(find(av, "-c:a"));
  // A fragmented MP4 with its header written first stays readable when the run is cut off. The
  // fragment duration is in microseconds, so it is one second.
  EXPECT_EQ(tail(av, 7), (std::vector<std::string>{"-flush_packets", "1", "-frag_duration", "1000000", "-movflags",
                                                    "+frag_keyframe+empty_moov+default_base_moof", "/o.mp4"}));
  auto av_mic = build_capture_args(CaptureBackend::avfoundation, display_at("3", 0, 0, 1, 1), Microphone{"m", "m", "0"},
                                   VideoEncoder::h264_videotoolbox, "/o.mp4");
  EXPECT_TRUE(find(av_mic, "3:0"));
  EXPECT_TRUE(find(av_mic, "aac"));
  auto gdi = build_capture_args(CaptureBackend::gdigrab, display_at("desktop", -1920, 0, 1920, 1080),
                                Microphone{"Mic", "Mic", "Mic"}, VideoEncoder::h264_mf, "/o.mp4");
  // Searched as one unbroken run, so each option is known to stand before its own input. The
  // negative offset is a display to the left of the primary one and must keep its sign.
  std::vector<std::string> input = {"-thread_queue_size", "512", "-f", "gdigrab", "-framerate", "30", "-offset_x", "-1920",
                                    "-offset_y", "0", "-video_size", "1920x1080", "-draw_mouse", "1", "-i", "desktop",
                                    "-thread_queue_size", "512", "-f", "dshow", "-i", "audio=Mic"};
  EXPECT_TRUE(std::search(gdi.begin(), gdi.end(), input.begin(), input.end()) != gdi.end());
}

TEST(CaptureArgs, TheOutputPathGoesAsItsOwnBytes) {
  // The bytes ff and fe are not valid UTF-8. A path that went through a text conversion would come
  // out changed and name another file.
  const std::string path = "/data-\xff\xfe/recordings/.work/s/segment-0.webm";
  for (auto encoder : {VideoEncoder::libvpx_vp9, VideoEncoder::libopenh264})
    EXPECT_EQ(build_capture_args(CaptureBackend::x11grab, display_at(":99", 0, 0, 640, 800), std::nullopt, encoder, path).back(),
              path);
}

TEST(EncoderChoice, ScanForLibopenh264) {
  // A choice other than libopenh264 is returned as it is, whatever the listing says.
  EXPECT_EQ(scan_for_libopenh264(VideoEncoder::h264_mf, " V....D libopenh264 x"), VideoEncoder::h264_mf);
  EXPECT_EQ(scan_for_libopenh264(VideoEncoder::libopenh264, " V....D libopenh264 OpenH264 H.264\n"), VideoEncoder::libopenh264);
  // The name has to be the second word of a line, after the flags. As the first or third word it
  // does not count, and the choice falls back to VP9.
  EXPECT_EQ(scan_for_libopenh264(VideoEncoder::libopenh264, "libopenh264 first\n V..... other libopenh264"), VideoEncoder::libvpx_vp9);
  EXPECT_EQ(scan_for_libopenh264(VideoEncoder::libopenh264, "x\r\n V libopenh264\r\n"), VideoEncoder::libopenh264);
  // The whole word must match, so a longer name is not accepted, while the carriage return in the
  // row above does no harm.
  EXPECT_EQ(scan_for_libopenh264(VideoEncoder::libopenh264, "V libopenh264x\r\n"), VideoEncoder::libvpx_vp9);
  EXPECT_EQ(scan_for_libopenh264(VideoEncoder::libopenh264, ""), VideoEncoder::libvpx_vp9);
}

}  // namespace
}  // namespace vardel
