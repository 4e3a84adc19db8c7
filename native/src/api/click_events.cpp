#include "api/click_events.h"

#include <cmath>

namespace vardel {

namespace {
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
}  // namespace

Json click_event_json(const ClickEvent& e) {
  // Inserted in ascending byte order of the keys; the ordered JSON keeps that order.
  Json j = Json::object();
  if (e.device_pixel_ratio) j["device_pixel_ratio"] = number_or_null(*e.device_pixel_ratio);
  if (e.key) j["key"] = *e.key;
  if (e.screen_x) j["screen_x"] = *e.screen_x;
  if (e.screen_y) j["screen_y"] = *e.screen_y;
  j["timestamp_ms"] = number_or_null(e.timestamp_ms);
  j["type"] = e.type;
  if (e.url) j["url"] = *e.url;
  if (e.window_x) j["window_x"] = *e.window_x;
  if (e.window_y) j["window_y"] = *e.window_y;
  if (e.x) j["x"] = *e.x;
  if (e.y) j["y"] = *e.y;
  return j;
}

bool post_click_events(const ApiClient& client, const RecordingSession& session, std::deque<ClickEvent>& buffer) {
  std::deque<ClickEvent> pending;
  pending.swap(buffer);
  if (pending.empty()) return true;
  auto path = session_path(session.id, "/events");
  while (!pending.empty()) {
    std::size_t n = std::min(pending.size(), kClickChunkEvents);
    bool delivered = false;
    if (path) {
      Json events = Json::array();
      for (std::size_t i = 0; i < n; ++i) events.push_back(click_event_json(pending[i]));
      ApiRequest req = client.request("POST", *path);
      req.header("X-Recording-Token", session.access_token);
      req.json(Json{{"events", std::move(events)}}).drop_success_body();
      delivered = send_api_request(req).ok();
    }
    if (!delivered) {
      // This chunk and every later one go back in front of anything that came meanwhile
      // (nothing does: the caller waits), then the oldest beyond the bound are dropped.
      for (auto it = buffer.begin(); it != buffer.end(); ++it) pending.push_back(std::move(*it));
      buffer.swap(pending);
      while (buffer.size() > kClickBufferEvents) buffer.pop_front();
      return false;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return true;
}

}  // namespace vardel
