#pragma once
// The recorded stretches of one recording on the wall clock, with the media time FFmpeg wrote
// for each: the recording's clock, shared by the recorder and the click timeline.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "framework/runtime/sync.h"

namespace vardel {

struct RecordedSpan {
  double start = 0;               // wall ms at which capture of the stretch began
  std::optional<double> end;      // none while the stretch is being recorded
  std::optional<double> duration; // media ms FFmpeg wrote for it, when known and above 0
};
using SharedSpans = std::shared_ptr<Guarded<std::vector<RecordedSpan>>>;

inline double span_length(const RecordedSpan& s) {
  if (s.duration) return *s.duration;
  if (s.end) return std::max(*s.end - s.start, 0.0);
  return 0;
}

}  // namespace vardel
