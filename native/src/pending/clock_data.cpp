/*
 * Turns a recording's capture clock into its JSON record and back. The readers go member by member
 * and throw on the first one they cannot accept, so a caller gets a whole ClockData or none.
 */
#include "pending/clock_data.h"

#include <cmath>

#include "pending/json_read.h"

namespace vardel {

Json clock_data_to_json(const ClockData& c) {
  Json j = Json::object();
  auto put_float = [&](const char* key, const std::optional<double>& v) {
    if (v && std::isfinite(*v)) j[key] = *v;
  };
  put_float("capture_started_at_ms", c.capture_started_at_ms);
  put_float("wallclock_duration_ms", c.wallclock_duration_ms);
  if (c.clock_samples) {
    Json samples = Json::array();
    for (const auto& s : *c.clock_samples) {
      // JSON has no NaN or infinity: written out they would become null, which req_f64 refuses on
      // the way back.
      if (!std::isfinite(s.wall) || !std::isfinite(s.media)) continue;
      Json one = Json::object();
      one["wall"] = s.wall;
      one["media"] = s.media;
      samples.push_back(std::move(one));
    }
    // Written even when empty, so a list whose samples were all dropped reads back as an empty
    // list, not as absent.
    j["clock_samples"] = std::move(samples);
  }
  if (c.display_surface) j["display_surface"] = *c.display_surface;
  if (c.capture_width) j["capture_width"] = *c.capture_width;
  if (c.capture_height) j["capture_height"] = *c.capture_height;
  return j;
}

ClockSample read_clock_sample(const Json& j) {
  if (!j.is_object()) json_read::bad("clock sample");
  return {json_read::req_f64(j, "wall"), json_read::req_f64(j, "media")};
}

ClockData read_clock_data(const Json& j) {
  using namespace json_read;
  if (!j.is_object()) bad("clock data");
  ClockData c;
  c.capture_started_at_ms = opt_f64(j, "capture_started_at_ms");
  c.wallclock_duration_ms = opt_f64(j, "wallclock_duration_ms");
  if (const Json* s = member(j, "clock_samples"); s && !s->is_null()) {
    if (!s->is_array()) bad("clock_samples");
    std::vector<ClockSample> samples;
    // One bad sample refuses the whole record.
    for (const auto& one : *s) samples.push_back(read_clock_sample(one));
    c.clock_samples = std::move(samples);
  }
  c.display_surface = opt_string(j, "display_surface");
  c.capture_width = opt_i64(j, "capture_width");
  c.capture_height = opt_i64(j, "capture_height");
  return c;
}

}  // namespace vardel
