#include "capture/devices/source_watch.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vardel {

namespace {

struct LoopEnd {
  void operator()(pa_threaded_mainloop* m) const {
    pa_threaded_mainloop_stop(m);
    pa_threaded_mainloop_free(m);
  }
};

void drop_operation(pa_operation* op) {
  if (op) pa_operation_unref(op);
}

}  // namespace

struct SourceWatch::Impl {
  // How far the start-up has come: settled once the source's index is known or it was found
  // missing (Watching), or once the server failed.
  enum class Stage { Starting, Watching, Failed };

  std::string name;
  std::unique_ptr<pa_threaded_mainloop, LoopEnd> loop;
  pa_context* context = nullptr;  // used under the loop's lock; ended before the loop

  mutable std::mutex mu;
  std::condition_variable settled;
  Stage stage = Stage::Starting;
  std::uint32_t index = PA_INVALID_INDEX;
  std::optional<SourceLoss> lost;
  std::function<void(SourceLoss)> listener;
  std::optional<int> client_pid;  // whose record streams end with the source

  ~Impl() {
    if (!loop) return;
    if (context) {
      pa_threaded_mainloop_lock(loop.get());
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
      pa_threaded_mainloop_unlock(loop.get());
    }
    loop.reset();  // stops the loop thread, then frees it
  }

  void settle(Stage s) {
    {
      std::lock_guard lock(mu);
      if (stage != Stage::Starting) return;
      stage = s;
    }
    settled.notify_all();
  }

  // The source has gone: told once. Called on the loop thread.
  void report_lost(pa_context* c, SourceLoss how = SourceLoss::Removed) {
    std::function<void(SourceLoss)> tell;
    {
      std::lock_guard lock(mu);
      if (lost) return;
      lost = how;
      tell = listener;
      if (stage == Stage::Starting) stage = Stage::Watching;
    }
    settled.notify_all();
    if (tell) tell(how);
    if (how == SourceLoss::Removed) end_client_streams(c);
  }

  // Asks the server to end the client's record streams, wherever they are now. Called with the
  // loop's lock held.
  void end_client_streams(pa_context* c) {
    {
      std::lock_guard lock(mu);
      if (!client_pid || !lost) return;
    }
    drop_operation(pa_context_get_source_output_info_list(c, on_output, this));
  }

  static void on_output(pa_context* c, const pa_source_output_info* info, int eol, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (eol != 0 || !info) return;
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    std::optional<int> client;
    {
      std::lock_guard lock(self->mu);
      client = self->client_pid;
    }
    if (pid && client && std::to_string(*client) == pid)
      drop_operation(pa_context_kill_source_output(c, info->index, nullptr, nullptr));
  }

  // Callbacks of the loop thread, called with the loop's lock held.
  static void on_state(pa_context* c, void* data) {
    auto* self = static_cast<Impl*>(data);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        // The subscription goes first: a removal after the lookup is then an event, and one
        // before it makes the lookup find nothing.
        pa_context_set_subscribe_callback(c, on_event, self);
        drop_operation(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr));
        pa_operation* op = pa_context_get_source_info_by_name(c, self->name.c_str(), on_source, self);
        if (!op) self->settle(Stage::Failed);
        drop_operation(op);
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: {
        // The server went away. Before the source was found there is nothing to watch; once it
        // was, the source went with its server.
        bool watching = false;
        {
          std::lock_guard lock(self->mu);
          watching = self->stage == Stage::Watching;
          if (!watching) self->stage = Stage::Failed;
        }
        if (watching) self->report_lost(c, SourceLoss::ServerGone);
        else self->settled.notify_all();
        break;
      }
      default:
        break;
    }
  }

  static void on_source(pa_context* c, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (eol < 0) {
      if (pa_context_errno(c) == PA_ERR_NOENTITY) self->report_lost(c);
      else self->settle(Stage::Failed);
      return;
    }
    if (eol > 0 || !info) return;
    {
      std::lock_guard lock(self->mu);
      self->index = info->index;
    }
    self->settle(Stage::Watching);
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t idx, void* data) {
    auto* self = static_cast<Impl*>(data);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE ||
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE)
      return;
    bool ours = false;
    {
      std::lock_guard lock(self->mu);
      ours = self->index != PA_INVALID_INDEX && idx == self->index;
    }
    if (ours) self->report_lost(c);
  }
};

SourceWatch::SourceWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SourceWatch::~SourceWatch() = default;

bool SourceWatch::lost() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lost.has_value();
}

void SourceWatch::on_lost(std::function<void(SourceLoss)> listener) {
  std::optional<SourceLoss> gone;
  {
    std::lock_guard lock(impl_->mu);
    impl_->listener = listener;
    gone = impl_->lost;
  }
  if (gone) listener(*gone);
}

void SourceWatch::end_streams_of(int pid) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->client_pid = pid;
  }
  // The source may have gone already; a context that has failed does nothing.
  pa_threaded_mainloop_lock(impl_->loop.get());
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(impl_->context))) impl_->end_client_streams(impl_->context);
  pa_threaded_mainloop_unlock(impl_->loop.get());
}

std::unique_ptr<SourceWatch> watch_pulse_source(const std::string& name, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto impl = std::make_unique<SourceWatch::Impl>();
  impl->name = name;
  impl->loop.reset(pa_threaded_mainloop_new());
  if (!impl->loop) return nullptr;
  impl->context = pa_context_new(pa_threaded_mainloop_get_api(impl->loop.get()), "Vardel Recorder");
  if (!impl->context) return nullptr;
  pa_context_set_state_callback(impl->context, SourceWatch::Impl::on_state, impl.get());
  // Nothing runs the loop yet, so the context needs no lock until it starts.
  if (pa_context_connect(impl->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
  if (pa_threaded_mainloop_start(impl->loop.get()) < 0) return nullptr;

  using Stage = SourceWatch::Impl::Stage;
  std::unique_lock lock(impl->mu);
  const bool settled = impl->settled.wait_until(
      lock, deadline, [&] { return impl->stage == Stage::Watching || impl->stage == Stage::Failed; });
  const bool watching = settled && impl->stage == Stage::Watching;
  lock.unlock();
  if (!watching) return nullptr;
  return std::make_unique<SourceWatch>(std::move(impl));
}

}  // namespace vardel
