#pragma once
// The capture clock of one recording: wall-clock time against media time. Kept in the pending
// store while the backend has not accepted it, and sent to the backend as the same JSON record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vardel {

struct ClockSample {
  double wall = 0;   // wall-clock ms since the Unix epoch
  double media = 0;  // media time of the recording in seconds

  bool operator==(const ClockSample&) const = default;
};

struct ClockData {
  std::optional<double> capture_started_at_ms;
  std::optional<double> wallclock_duration_ms;
  std::optional<std::vector<ClockSample>> clock_samples;
  std::optional<std::string> display_surface;
  std::optional<std::int64_t> capture_width;
  std::optional<std::int64_t> capture_height;

  bool operator==(const ClockData&) const = default;
};

// The JSON record: present members only, in the order of the fields above. A value that is not
// finite is never written: such a float member is left out and such a sample dropped, so the
// record always reads back.
Json clock_data_to_json(const ClockData& c);

// Strict readers: throw std::invalid_argument for a member of the wrong JSON type or a sample
// without one of its members. Missing or null members read as absent; unknown members are
// ignored.
ClockData read_clock_data(const Json& j);
ClockSample read_clock_sample(const Json& j);

}  // namespace vardel
