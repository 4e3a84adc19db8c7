#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "recording/lifecycle.h"
#include "recording/recorder.h"
#include "recording/shown_elapsed.h"

namespace vardel {
namespace {

TEST(ShownElapsed, Cases) {
  using Spans = std::vector<RecordedSpan>;
  const Spans paused = {{1000, 11000.0, 9850.0}};
  struct Row {
    const char* name;
    Spans spans;
    double now;
    std::optional<double> written;
    std::uint64_t before;
    std::uint64_t shown;
  };
  const std::vector<Row> rows = {
      {"recording: no further than the run wrote", {{1000, {}, {}}}, 11000, 9700, 0, 9700},
      {"recording: a run reporting more than the wall clock counts the wall clock", {{1000, {}, {}}}, 11000, 10500, 0,
       10000},
      {"recording before the run's first report counts the wall clock", {{1000, {}, {}}}, 11000, {}, 0, 10000},
      {"pause under way: what the run wrote so far", {{1000, 11000.0, {}}}, 11400, 9800, 9700, 9800},
      {"paused: the file's length", paused, 11400, 9900, 9800, 9850},
      {"paused, the file kept less than was shown: held", {{1000, 11000.0, 9500.0}}, 11400, 9700, 9800, 9800},
      {"resumed: the paused figure plus what the new run wrote", {paused[0], {20000, {}, {}}}, 22000, 1700, 9850,
       11550},
      {"resumed before the new run wrote anything", {paused[0], {20000, {}, {}}}, 20100, 0, 9850, 9850},
      {"a finished span ignores what a run reports", {paused[0], {20000, 23000.0, 2600.0}}, 30000, 100, 0, 12450},
      {"nothing recorded", {}, 5000, {}, 0, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(shown_elapsed_ms(r.spans, r.now, r.written, r.before), r.shown) << r.name;
}

// A loaded machine: the run reports its media 300 ms behind the wall clock, and its file ends
// 250 ms before the pause request and 400 ms before the stop request (the frames still queued
// are dropped). Every figure shown (ticks, tray, paused, resumed) never goes back, and the stopped
// duration, the files' length, is not below any of them.
TEST(ShownElapsed, NeverGoesBackAcrossPauseResumeAndStop) {
  Guarded<std::vector<RecordedSpan>> spans(initial_spans(1000));
  auto run1 = std::make_shared<Guarded<ProgressState>>();
  auto run2 = std::make_shared<Guarded<ProgressState>>();
  ShownElapsed shown;
  std::vector<std::uint64_t> figures;
  auto report = [](Guarded<ProgressState>& run, double media) {
    run.with([&](ProgressState& p) { p.max_media_ms = std::max(p.max_media_ms, media); });
  };
  auto show = [&](double now) { figures.push_back(shown.value(spans, now)); };

  shown.follow(run1);
  for (double t = 1000; t <= 11000; t += 1000) {
    report(*run1, t - 1000 - 300);
    show(t);
  }
  report(*run1, 10500 - 300);
  show(11500);                                               // the last figure before the pause
  spans.with([](auto& l) { l.back().end = 11500.0; });         // the pause request closes the span
  const std::uint64_t wall_clock_figure = recorded_elapsed_ms(spans.copy(), 11600);
  show(11600);                                               // the tray while FFmpeg finishes
  report(*run1, 10200);                                      // its last report
  show(11800);
  finalize_segment_clock(spans, 0, "segment-0.webm", *run1, 10250.0);  // the file: 250 ms short
  show(12000);
  const std::uint64_t paused_figure = figures.back();
  EXPECT_EQ(paused_figure, 10250u) << "paused shows the file's length";
  EXPECT_GT(wall_clock_figure, paused_figure) << "the wall clock would have stepped back";
  show(15000);  // ticks while paused

  spans.with([](auto& l) { open_span(l, 20000); });
  shown.follow(run2);
  show(20000);  // resumed
  for (double t = 21000; t <= 30000; t += 1000) {
    report(*run2, t - 20000 - 300);
    show(t);
  }
  const double stop_at = 30100;  // 100 ms after the last tick
  spans.with([&](auto& l) { l.back().end = stop_at; });
  finalize_segment_clock(spans, 1, "segment-1.mp4", *run2, stop_at - 20000 - 400);

  for (std::size_t i = 1; i < figures.size(); ++i) EXPECT_GE(figures[i], figures[i - 1]) << "figure " << i;
  const ClockData clock = compute_clock_data(spans.copy(), {{}, {}}, true, 0, 10250, Display{});
  const double stopped_ms = std::round(clock.wallclock_duration_ms.value_or(0));
  EXPECT_EQ(stopped_ms, 10250 + 9700) << "the stopped duration is the files' length";
  EXPECT_GE(stopped_ms, double(*std::max_element(figures.begin(), figures.end())));
}

}  // namespace
}  // namespace vardel
