/*
 * Works out the recorded time to show: the open span is cut to what its run has written, and the
 * result never drops below the last one. ShownElapsed holds both inputs under one lock, so
 * concurrent callers cannot step the figure back.
 */
#include "recording/shown_elapsed.h"

#include <algorithm>

#include "recording/recorder.h"

namespace vardel {

std::uint64_t shown_elapsed_ms(std::vector<RecordedSpan> capped, double now, std::optional<double> written_ms,
                               std::uint64_t shown_before) {
  // Works on a copy. With start 1000, now 6000 and 4700 written, the span counts 4700, not 5000.
  if (written_ms && !capped.empty() && !capped.back().duration) {
    RecordedSpan& last = capped.back();
    const double wall = std::max((last.end ? *last.end : now) - last.start, 0.0);
    if (*written_ms < wall) {
      last.end = last.end.value_or(now);  // counted as a closed span of the written length
      last.duration = std::max(*written_ms, 0.0);
    }
  }
  return std::max(recorded_elapsed_ms(capped, now), shown_before);
}

void ShownElapsed::follow(std::shared_ptr<Guarded<ProgressState>> run) {
  std::lock_guard lock(mu_);
  run_ = std::move(run);
}

std::uint64_t ShownElapsed::value(Guarded<std::vector<RecordedSpan>>& spans, double now) {
  std::lock_guard lock(mu_);
  std::optional<double> written;
  if (run_) written = run_->with([](ProgressState& p) { return p.max_media_ms; });
  shown_ = shown_elapsed_ms(spans.copy(), now, written, shown_);
  return shown_;
}

}  // namespace vardel
