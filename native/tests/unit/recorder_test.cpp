/*
 * Checks the logic around a recording without making one: which requests each phase accepts, how a
 * stop takes and returns the shared state, how recorded time and clock samples are worked out, and
 * how files are named. The recorder tests put the state in place through with_inner, call one
 * function, and read the outcome through a snapshot or with_inner again. The time and naming tests
 * use plain values and a scratch folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "recording/lifecycle.h"
#include "recording/recorder.h"

namespace vardel {
namespace {

using P = RecorderPhase;
using E = PhaseEvent;

TEST(RecorderPhases, TransitionTable) {
  struct Row {
    P phase;
    E event;
    std::optional<P> result;  // none: the error code below
    const char* code;
  };
  // All fifteen pairs of the five phases and three events. Only four are allowed: pause and stop
  // while recording, resume and stop while paused. Idle refuses with not_recording, and the other
  // refusals say busy.
  const std::vector<Row> rows = {
      {P::Idle, E::Pause, {}, "not_recording"},     {P::Idle, E::Resume, {}, "not_recording"},
      {P::Idle, E::Stop, {}, "not_recording"},      {P::Starting, E::Pause, {}, "busy"},
      {P::Starting, E::Resume, {}, "busy"},         {P::Starting, E::Stop, {}, "busy"},
      {P::Recording, E::Pause, P::Paused, ""},      {P::Recording, E::Resume, {}, "busy"},
      {P::Recording, E::Stop, P::Stopping, ""},     {P::Paused, E::Pause, {}, "busy"},
      {P::Paused, E::Resume, P::Recording, ""},     {P::Paused, E::Stop, P::Stopping, ""},
      {P::Stopping, E::Pause, {}, "busy"},          {P::Stopping, E::Resume, {}, "busy"},
      {P::Stopping, E::Stop, {}, "busy"},
  };
  for (const auto& r : rows) {
    auto got = transition_phase(r.phase, r.event);
    if (r.result) {
      ASSERT_TRUE(got) << phase_name(r.phase);
      EXPECT_EQ(*got, *r.result);
    } else {
      ASSERT_FALSE(got) << phase_name(r.phase);
      EXPECT_EQ(got.error().code, r.code);
    }
  }
  EXPECT_EQ(busy_error().message, "A recording is already starting, running or finishing. Wait a moment.");
}

TEST(RecorderPhases, TakeWithoutARecordingReturnsToIdle) {
  Recorder r;
  // A paused phase with no session behind it. The stop cannot go ahead, so the phase falls back to
  // Idle, from where a new recording is possible; staying in Stopping would block everything as
  // busy.
  r.with_inner([](RecorderInner& in) { in.phase = P::Paused; });
  auto taken = take_session_for_stop(r);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, "not_recording");
  EXPECT_EQ(recorder_snapshot(r).phase, P::Idle);
  // A start under way is different: the stop is refused and the phase stays untouched, because the
  // start still owns it.
  r.with_inner([](RecorderInner& in) { in.phase = P::Starting; });
  EXPECT_EQ(take_session_for_stop(r).error().code, "busy");
  EXPECT_EQ(recorder_snapshot(r).phase, P::Starting);
}

TEST(RecorderPhases, ChildRegistrationAndFinishedSessions) {
  Recorder r;
  auto slot = std::make_shared<ChildSlot>();
  EXPECT_TRUE(register_child(r, slot));
  r.with_inner([](RecorderInner& in) { in.shutting_down = true; });
  EXPECT_FALSE(register_child(r, std::make_shared<ChildSlot>()));
  // Compares the pointers: the slot refused during shutdown must not have replaced the registered
  // one.
  EXPECT_EQ(r.with_inner([](RecorderInner& in) { return in.child; }), slot);
  kill_child_slot(*slot);  // an empty slot is left alone

  FinishedSession a;
  a.session.id = "s";
  a.stopped = false;
  FinishedSession b = a;
  b.stopped = true;
  r.with_inner([](RecorderInner& in) { in.phase = P::Stopping; });
  complete_stop(r, std::make_pair(std::string("s"), a));
  // The second result arrives when the phase is already Idle. It is still stored and replaces the
  // first under the same id, so stopped changes from false to true.
  complete_stop(r, std::make_pair(std::string("s"), b));
  EXPECT_EQ(recorder_snapshot(r).phase, P::Idle);
  EXPECT_TRUE(r.with_inner([](RecorderInner& in) { return in.finished.at("s").stopped; }));
  forget_finished_session(r, "s");
  EXPECT_TRUE(r.with_inner([](RecorderInner& in) { return in.finished.empty(); }));
  EXPECT_EQ(recording_status_to_json(recorder_snapshot(r)).dump(),
            R"({"phase":"idle","session_id":null,"file_path":null,"elapsed_ms":0,"size_warning":false,"recovering":true})");
}

TEST(RecordedTime, SpansAddUp) {
  // Each span has a start, an end and a measured length. The first ends before it starts and
  // counts 0, the second counts its measured 1200 instead of the 1000 between its ends, and the
  // open one runs to now: 4500 - 4000 = 500.
  std::vector<RecordedSpan> spans = {{1000, 500.0, std::nullopt}, {2000, 3000.0, 1200.0}, {4000, std::nullopt, std::nullopt}};
  EXPECT_EQ(recorded_elapsed_ms(spans, 4500), 0u + 1200 + 500);
  EXPECT_EQ(recorded_elapsed_ms({}, 1), 0u);
  open_span(spans, 9000);  // the last span is still open: nothing changes
  EXPECT_EQ(spans.size(), 3u);
  spans.back().end = 4100;
  // The last span is closed now, so this call adds one at 9000; the call after it finds that one
  // open and does nothing.
  open_span(spans, 9000);
  open_span(spans, 9500);
  EXPECT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans.back().start, 9000);
}

TEST(StopClock, MergeCutsPausesOutAndCountsMediaFromTheFirstSample) {
  // Two segments: 0 recorded wall 1000..3000 (media 2000 ms), a pause, 1 from 10000..11000.
  std::vector<RecordedSpan> spans = {{1000, 3000.0, 2000.0}, {10000, 11000.0, 1000.0}};
  std::vector<SegmentClock> lists = {{{{1100, 0}, {2100, 1}}, 100}, {{{10050, 0}, {10950, 0.9}}, 50}};
  Display d;
  d.width = 640;
  d.height = 800;
  ClockData c = compute_clock_data(spans, lists, true, 0, 2000, d);
  EXPECT_EQ(c.capture_started_at_ms, 1000);
  EXPECT_EQ(c.wallclock_duration_ms, 3000);
  // The 7000 ms pause is taken off the second segment's wall times, so 10050 becomes 3050. Its
  // media starts after the first segment's 2 s, plus its own lead of 0.05 s, minus the 0.1 s lead
  // of the very first sample: 1.95.
  std::vector<ClockSample> expected = {{1100, 0}, {2100, 1}, {3050, 1.95}, {3950, 2.85}};
  ASSERT_EQ(c.clock_samples->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_DOUBLE_EQ((*c.clock_samples)[i].wall, expected[i].wall) << i;
    EXPECT_NEAR((*c.clock_samples)[i].media, expected[i].media, 1e-9) << i;
  }
  EXPECT_EQ(c.display_surface, "monitor");
  EXPECT_EQ(c.capture_width, 640);
  // A failed join keeps only the first kept segment's clock.
  ClockData failed = compute_clock_data(spans, lists, false, 0, 2000, d);
  EXPECT_EQ(failed.wallclock_duration_ms, 2000);
  EXPECT_EQ(failed.clock_samples->size(), 2u);
  // 3,601 samples are thinned twice, to 901.
  std::vector<SegmentClock> many(1);
  for (int i = 0; i < 3601; ++i) many[0].samples.push_back({1000.0 + i, i / 1000.0});
  // Each thinning halves the count and rounds up: 3601 becomes 1801, then 901.
  EXPECT_EQ(compute_clock_data({{1000, 5000.0, std::nullopt}}, many, true, 0, 0, d).clock_samples->size(), 901u);
  // With nothing recorded the sample list is present but empty, not unset.
  EXPECT_TRUE(compute_clock_data({}, {}, true, std::nullopt, 0, d).clock_samples->empty());
}

TEST(StartNaming, SanitizeAndChooseTheFile) {
  EXPECT_EQ(sanitize_name_part("ab-C9"), "ab-C9");
  // Replacement goes by character, not by byte: é takes two bytes in UTF-8 but gives one
  // underscore.
  EXPECT_EQ(sanitize_name_part("a/b.c é"), "a_b_c__");
  EXPECT_EQ(sanitize_name_part(""), "session");
  // The process id keeps test runs at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("vardel-naming-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(choose_recording_file(dir, "20260105-090307", "webm")->filename(), "vardel-20260105-090307.webm");
  std::ofstream(dir / "vardel-20260105-090307.webm") << "x";
  EXPECT_EQ(choose_recording_file(dir, "20260105-090307", "webm")->filename(), "vardel-20260105-090307-1.webm");
  // With the plain name and the suffixes 1 to 99 all taken, no name is returned; the search does
  // not go on to 100.
  for (int n = 1; n <= 99; ++n) std::ofstream(dir / ("vardel-20260105-090307-" + std::to_string(n) + ".webm")) << "x";
  EXPECT_FALSE(choose_recording_file(dir, "20260105-090307", "webm"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vardel
