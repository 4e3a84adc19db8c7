#pragma once
// The recorded time the person is shown (the page's timer, the tray, the paused and resumed
// figures): it never goes back, and it never runs ahead of what the file will hold.
//
// The recorded time of a finished stretch is its file's length, and the stretch being recorded
// counts in wall-clock time. Under load a run's file ends a few tenths of a second before the
// pause or stop request (the frames still queued are dropped), so the wall-clock figure shown
// while recording would step back at the pause, and the stopped duration would fall short of the
// last figure shown. The stretch that has no file length yet (being recorded, or being finished
// by a pause) therefore counts no further than its run has reported writing, and every figure is
// at least the largest one shown before (a run that was killed may report more than its file
// kept).
//
// Threads: any. Lock order: the recorder's state lock (when held), then this record's own, then
// the run's progress lock and the spans' lock, one after the other.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/process/ffmpeg_process.h"
#include "capture/recorded_span.h"
#include "framework/runtime/sync.h"

namespace vardel {

// The figure for the spans at `now`: the last span, when it has no media length yet, counts
// no further than `written_ms` (when known); the result is not below `shown_before`.
std::uint64_t shown_elapsed_ms(std::vector<RecordedSpan> spans, double now, std::optional<double> written_ms,
                               std::uint64_t shown_before);

class ShownElapsed {
 public:
  // The run writing the last span from now on (the start, each resume).
  void follow(std::shared_ptr<Guarded<ProgressState>> run);
  // The figure to show now; every figure returned is remembered as shown.
  std::uint64_t value(Guarded<std::vector<RecordedSpan>>& spans, double now);
  std::uint64_t value(Guarded<std::vector<RecordedSpan>>& spans) { return value(spans, now_wall_ms()); }

 private:
  std::mutex mu_;
  std::shared_ptr<Guarded<ProgressState>> run_;
  std::uint64_t shown_ = 0;
};

}  // namespace vardel
