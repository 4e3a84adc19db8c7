/*
 * Turns raw tap input into buffered records and drives their delivery. The loop takes one inbox
 * item at a time; presses pass through the span mapping before they reach the buffer, while the
 * stop time and end mark remove records at or past a limit. The shared span list is read afresh
 * for each mapping. After the finish signal both cuts are applied again before the last delivery.
 */
#include "clicks/click_timeline.h"

#include <cmath>
#include <limits>

namespace vardel {

namespace {

// Whole pixels, rounded down; not a number gives 0, values beyond the 64-bit range saturate.
std::int64_t floor_saturating(double v) {
  if (std::isnan(v)) return 0;
  v = std::floor(v);
  // The bound is 2^63, the first double past the largest 64-bit value; casting it or anything
  // above would be undefined.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

void push_capped(std::deque<ClickEvent>& buffer, ClickEvent e) {
  buffer.push_back(std::move(e));
  while (buffer.size() > kClickBufferCap) buffer.pop_front();
}

void drop_from(std::deque<ClickEvent>& buffer, double limit) {
  // Negated so that a time that is not a number is dropped too.
  std::erase_if(buffer, [&](const ClickEvent& e) { return !(e.timestamp_ms < limit); });
}

}  // namespace

// Adds the lengths of the spans before the moment to the offset into its own. With a closed span
// 1000 to 5000 of duration 3900 and an open one from 8000, wall 9000 gives 3900 + 1000 = 4900,
// 6000 falls in the pause, and 4950 is held to 3900.
std::optional<double> to_recording_time(const ClickTimeline& t, double wall_ms) {
  std::optional<double> sum = t.spans->with([&](const std::vector<RecordedSpan>& spans) -> std::optional<double> {
    double s = 0;
    for (const auto& span : spans) {
      if (wall_ms < span.start) return std::nullopt;  // before the first span, or in a pause
      if (!span.end || wall_ms < *span.end) {
        double offset = wall_ms - span.start;
        if (span.duration && !std::isnan(*span.duration)) offset = std::min(offset, *span.duration);
        return s + offset;
      }
      s += span_length(span);
    }
    return std::nullopt;  // at or after the end of the last, closed span
  });
  if (!sum) return std::nullopt;
  double ms = std::round(*sum);
  if (t.end_mark && !(ms < *t.end_mark)) return std::nullopt;
  return ms;
}

void record_click(ClickTimeline& t, const TapClick& click) {
  auto at = to_recording_time(t, click.at_ms);
  if (!at) return;
  // The tap reports root-window pixels, the coordinates the display's place and size are in.
  const double px = click.x - t.display.x;
  const double py = click.y - t.display.y;
  if (!(px >= 0 && px < double(t.display.width) && py >= 0 && py < double(t.display.height))) return;
  // The bounds test is in physical pixels, the record in scaled ones: with display x 1920 and
  // scale 2, a click at 2421 gives 501 / 2, stored as 250.
  const double r = t.display.scale_factor > 0 ? t.display.scale_factor : 1;
  ClickEvent e;
  e.type = "click";
  e.timestamp_ms = *at;
  e.x = e.screen_x = floor_saturating(px / r);
  e.y = e.screen_y = floor_saturating(py / r);
  e.device_pixel_ratio = r;
  push_capped(t.buffer, std::move(e));
}

void record_keypress(ClickTimeline& t, double wall_ms) {
  if (!t.track_keys) return;
  auto at = to_recording_time(t, wall_ms);
  if (!at) return;
  if (t.last_keypress_at && wall_ms - *t.last_keypress_at < kKeypressSpacingMs) return;
  // Only a kept press moves this time: of presses at 0, 600 and 1200 ms the first and last are
  // recorded.
  t.last_keypress_at = wall_ms;
  ClickEvent e;
  e.type = "keypress";
  e.timestamp_ms = *at;
  push_capped(t.buffer, std::move(e));
}

void set_clicks_end(ClickTimeline& t, double recording_ms) {
  t.end_mark = recording_ms;
  drop_from(t.buffer, recording_ms);
}

void trim_clicks_to_recorded(ClickTimeline& t, double stop_wall_ms) {
  double total = t.spans->with([&](std::vector<RecordedSpan>& spans) {
    // A span already closed is left alone, so a repeated call moves no end. The write goes to the
    // shared list, so its other holders see the end too.
    if (!spans.empty() && !spans.back().end) {
      auto& last = spans.back();
      last.end = std::isnan(last.start) ? stop_wall_ms : std::max(stop_wall_ms, last.start);
    }
    double sum = 0;
    for (const auto& s : spans) sum += span_length(s);
    return sum;
  });
  drop_from(t.buffer, total);
}

void run_click_flush_loop(std::stop_token stop, ClickTimeline timeline, std::shared_ptr<ClickInbox> inbox,
                          std::function<void()> on_hook_stopped, ClickDelivery deliver, FlushTiming timing) {
  using Clock = std::chrono::steady_clock;
  std::optional<double> stop_time, end_mark;
  bool notice_pending = static_cast<bool>(on_hook_stopped);

  auto handle = [&](ClickInput& in) -> bool {  // false: the finish signal
    if (auto* e = std::get_if<TapEvent>(&in)) {
      if (auto* c = std::get_if<TapClick>(e)) record_click(timeline, *c);
      else record_keypress(timeline, std::get<TapKey>(*e).at_ms);
    } else if (std::holds_alternative<TapClosed>(in)) {
      if (!stop_time && notice_pending) {
        notice_pending = false;
        on_hook_stopped();
      }
    } else if (auto* s = std::get_if<StopTimeSet>(&in)) {
      stop_time = s->wall_ms;
      trim_clicks_to_recorded(timeline, s->wall_ms);
    } else if (auto* m = std::get_if<EndMarkSet>(&in)) {
      end_mark = m->recording_ms;
      set_clicks_end(timeline, m->recording_ms);
    } else {
      return false;
    }
    return true;
  };

  auto next_tick = Clock::now();  // the first delivery comes at once
  while (true) {
    auto wait = std::chrono::duration_cast<Millis>(next_tick - Clock::now());
    auto in = inbox->recv(stop, std::max(wait, Millis(0)));
    if (stop.stop_requested()) return;
    if (in) {
      if (!handle(*in)) break;
    } else if (inbox->closed()) {
      break;  // every sender is gone: no finish signal can come any more
    }
    // Tested after items as well as timeouts, so a steady flow of input cannot hold delivery back.
    if (Clock::now() >= next_tick) {
      deliver(timeline.buffer);
      next_tick = Clock::now() + timing.period;  // a late tick is not made up
    }
  }

  // A span's duration may have become known since the first cut: if 5000 ms turn out to be 4900, a
  // click at 4950 goes now.
  if (stop_time) trim_clicks_to_recorded(timeline, *stop_time);
  if (end_mark) set_clicks_end(timeline, *end_mark);
  while (auto in = inbox->try_recv()) handle(*in);
  for (int attempt = 1; attempt <= timing.final_attempts; ++attempt) {
    if (deliver(timeline.buffer)) return;
    if (!sleep_for(stop, timing.final_retry_wait)) return;
  }
}

}  // namespace vardel
