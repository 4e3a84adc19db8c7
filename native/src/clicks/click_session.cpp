/*
 * Ties one recording's click tap to its delivery task through a shared inbox. Starting brings the
 * tap up first and spawns the task only once it runs, so a failed tap leaves no task behind.
 * Finishing keeps a fixed order: end mark, tap stop, finish signal, bounded wait. Dropping aborts
 * the task before it lets the tap go.
 */
#include "clicks/click_session.h"

#include "api/click_events.h"
#include "clicks/click_timeline.h"
#include "clicks/xrecord_hook.h"
#include "core/log.h"
#include "framework/app.h"

#include <thread>

namespace vardel {

void on_click_hook_stopped(App& app, std::atomic<bool>& clicks_unavailable) {
  log_line(app, "click hook stopped mid-recording");
  clicks_unavailable.store(true);
  app.emit("recording://clicks-unavailable", nullptr);
}

std::optional<ClickTracking> start_click_tracking(App& app, const Display& display, bool track_keys, SharedSpans spans,
                                                  const ApiClient& client, const RecordingSession& session,
                                                  std::atomic<bool>& clicks_unavailable) {
  ClickTracking clicks;
  clicks.inbox = std::make_shared<ClickInbox>();
  clicks.hook = std::make_unique<XRecordHook>(track_keys, display.input);
  // The outer shared_ptr lets the lambda be copied though the sender inside is move-only.
  auto sender = std::make_shared<std::unique_ptr<TapSender>>(std::make_unique<TapSender>(clicks.inbox));
  std::optional<std::string> failure;
  try {
    // Waiting for the result here keeps the raw hook pointer valid, since clicks owns the hook
    // throughout.
    failure = app.runtime()
                  .spawn_blocking([hook = clicks.hook.get(), sender] { return hook->start(std::move(*sender)); })
                  .get();
  } catch (...) {
    failure = "hook start panicked";
  }
  if (failure) {
    log_line(app, "click hook unavailable: " + *failure);
    clicks_unavailable.store(true);
    app.emit("recording://clicks-unavailable", nullptr);
    return std::nullopt;
  }

  ClickTimeline timeline;
  timeline.display = display;
  timeline.spans = std::move(spans);
  timeline.track_keys = track_keys;
  ClickDelivery deliver = [client, session](std::deque<ClickEvent>& buffer) {
    return post_click_events(client, session, buffer);
  };
  // Holds references to app and the flag, so both must outlive the delivery task.
  auto hook_stopped = [&app, &clicks_unavailable] { on_click_hook_stopped(app, clicks_unavailable); };
  clicks.flush_task = app.runtime().spawn(
      [hook_stopped, timeline = std::move(timeline), inbox = clicks.inbox, deliver](std::stop_token stop) mutable {
        run_click_flush_loop(stop, std::move(timeline), inbox, hook_stopped, deliver);
      });
  clicks_unavailable.store(false);
  return clicks;
}

void finish_click_tracking(App& app, ClickTracking clicks, std::optional<double> end_mark) {
  if (end_mark) clicks.publish_end_mark(*end_mark);
  if (auto hook = std::shared_ptr<ClickHook>(std::move(clicks.hook))) {
    try {
      app.runtime().spawn_blocking([hook] { hook->stop(); }).get();
    } catch (...) {
      // A tap that cannot be stopped cleanly does not hold the stop up.
    }
  }
  // Sent only after the stop attempt, so events the tap queued before it ended come ahead of the
  // signal and still count.
  if (clicks.inbox) clicks.inbox->send(FinishSignal{});
  clicks.flush_task.wait_for(kLastClickDeliveryLimit);
}

void drop_click_tracking(ClickTracking clicks) {
  // Aborting comes first: a loop still running would take the closing tap for one that ended
  // mid-recording and report clicks unavailable.
  clicks.flush_task.abort();
  if (!clicks.hook) return;
  try {
    std::thread([hook = std::move(clicks.hook)]() mutable { hook.reset(); }).detach();
  } catch (const std::system_error&) {
    clicks.hook.reset();  // no thread to spare: wait here instead
  }
}

}  // namespace vardel
