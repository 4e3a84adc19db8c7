#pragma once
// The click-event call: a recording's buffered clicks and key presses go to its session's
// events endpoint in chunks of 2,000; what was not delivered goes back to the front of the
// buffer, which never keeps more than 10,000 events after a failure (the oldest are dropped).
//
// The buffer belongs to the caller (the recording's delivery loop), which waits for the call;
// nothing else touches it meanwhile.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "api/sessions.h"

namespace vardel {

struct ClickEvent {
  std::string type;  // "click" or "keypress"
  double timestamp_ms = 0;
  std::optional<std::int64_t> x, y;
  std::optional<std::string> key, url;
  std::optional<std::int64_t> screen_x, screen_y, window_x, window_y;
  std::optional<double> device_pixel_ratio;

  bool operator==(const ClickEvent&) const = default;
};

inline constexpr std::size_t kClickChunkEvents = 2000;
inline constexpr std::size_t kClickBufferEvents = 10000;

// The wire form: only the present fields, keys in ascending byte order, a float that is not
// finite as null.
Json click_event_json(const ClickEvent& e);

// True when every buffered event was delivered (or there were none); false when a request
// failed and the undelivered events are back in the buffer, in their order.
bool post_click_events(const ApiClient& client, const RecordingSession& session, std::deque<ClickEvent>& buffer);

}  // namespace vardel
