/*
 * Keeps a libpulse context on a threaded main loop and turns its callbacks into blocking calls.
 * connect() retries with a fresh Impl until the context is ready; from then on each server event
 * makes the loop thread read the server info and three lists into a private listing, published
 * whole under mu. Requests go out under the loop's lock, and their callbacks fill an Outcome that
 * the caller waits for on the same condition variable as wait_until(). A lost connection is final:
 * it ends waiting calls and makes later requests fail at once.
 */
#include "support/sound_server_client.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace vardel::test {

using Clock = std::chrono::steady_clock;

bool SoundServerListing::has_source(const std::string& name) const {
  return std::find(sources.begin(), sources.end(), name) != sources.end();
}

std::vector<std::string> SoundServerListing::recorded_sources() const {
  std::vector<std::string> out;
  for (std::uint32_t index : record_stream_sources) {
    // The fallback name stands unless the index is found: a stream on source 7 gives "#7" when no
    // listed source has that index.
    std::string name = "#" + std::to_string(index);
    for (const auto& [i, n] : source_indexes)
      if (i == index) name = n;
    out.push_back(std::move(name));
  }
  return out;
}

// Process ids arrive as text properties, so the number is compared in its decimal form.
bool SoundServerListing::records(int pid) const {
  return std::find(record_stream_pids.begin(), record_stream_pids.end(), std::to_string(pid)) !=
         record_stream_pids.end();
}

bool SoundServerListing::plays(int pid) const {
  return std::find(playback_stream_pids.begin(), playback_stream_pids.end(), std::to_string(pid)) !=
         playback_stream_pids.end();
}

namespace {

// Gives up only the reference: the operation goes on and its callback still runs. Null, a request
// that could not be issued, is accepted.
void drop(pa_operation* op) {
  if (op) pa_operation_unref(op);
}

// A stream without the property gives an empty string rather than being left out, which keeps the
// pid list in step with the list of sources.
std::string process_id(pa_proplist* props) {
  const char* pid = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  return pid ? pid : "";
}

}  // namespace

struct SoundServerClient::Impl {
  // The answer to one request, written by its callback on the loop thread.
  struct Outcome {
    // Leads a plain C callback, which gets only the Outcome, to the mutex and condition variable
    // it needs.
    Impl* owner = nullptr;
    bool done = false;
    bool ok = false;
    std::uint32_t index = PA_INVALID_INDEX;
    std::string error;
  };

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;  // used under the loop's lock

  // Guards the fields from ready to outcomes, which the loop thread and callers share. A thread
  // holding it must not take the loop's lock: callbacks already hold that one when they lock mu.
  mutable std::mutex mu;
  std::condition_variable changed;
  bool ready = false, failed = false;
  std::string failure;
  SoundServerListing current;
  std::uint64_t readings = 0;  // listings published so far
  std::list<Outcome> outcomes;  // stable addresses for the callbacks; freed with the value

  // Loop thread only: the listing being read, and whether a change came in meanwhile.
  SoundServerListing next;
  int pending = 0;
  bool again = false;

  ~Impl() {
    if (!loop) return;
    if (context) {
      pa_threaded_mainloop_lock(loop);
      // The callbacks go first, because disconnecting changes the context's state and would
      // otherwise call on_state() on a value being destroyed.
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
      // The loop's lock must be free before the stop, which waits for a loop thread that needs the
      // lock to finish.
      pa_threaded_mainloop_unlock(loop);
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  // Ends each request still waiting, so its caller returns now instead of at its limit. The first
  // reason is kept, and failed is never cleared.
  void fail(const std::string& why) {
    {
      std::lock_guard lock(mu);
      failed = true;
      if (failure.empty()) failure = why;
      for (Outcome& o : outcomes)
        if (!o.done) {
          o.done = true;
          o.error = why;
        }
    }
    changed.notify_all();
  }

  // Reads the whole listing again; a change reported while a reading runs starts another one
  // after it, so the last published listing is never older than the last change.
  void refresh() {
    // Starting over here would clear the listing while replies still add to it; the wish is noted
    // and part_read() acts on it.
    if (pending > 0) {
      again = true;
      return;
    }
    next = SoundServerListing{};
    pa_operation* ops[] = {pa_context_get_server_info(context, on_server, this),
                           pa_context_get_source_info_list(context, on_source, this),
                           pa_context_get_source_output_info_list(context, on_record_stream, this),
                           pa_context_get_sink_input_info_list(context, on_playback_stream, this)};
    bool refused = false;
    for (pa_operation* op : ops) {
      // Counts only requests that were issued, since just those bring a reply. No reply can come
      // in between: callbacks run on this same thread.
      if (op) ++pending;
      else refused = true;
      drop(op);
    }
    if (refused) fail(std::string("listing refused: ") + pa_strerror(pa_context_errno(context)));
  }

  void part_read() {
    // Called once for each request, at its end: four issued requests bring pending from 4 to 0,
    // and only the last publishes. Readers therefore see no half-filled listing.
    if (--pending > 0) return;
    {
      std::lock_guard lock(mu);
      current = next;
      ++readings;
    }
    changed.notify_all();
    if (again) {
      // Cleared before the new reading, so that a change during that reading can set it again.
      again = false;
      refresh();
    }
  }

  static void on_server(pa_context*, const pa_server_info* info, void* data) {
    auto* self = static_cast<Impl*>(data);
    // Info is null when the request failed; the part still counts as read, or pending would never
    // reach 0.
    if (info) {
      self->next.server_name = info->server_name ? info->server_name : "";
      self->next.default_sink = info->default_sink_name ? info->default_sink_name : "";
      self->next.default_source = info->default_source_name ? info->default_source_name : "";
    }
    self->part_read();
  }
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<Impl*>(data);
    // A list callback runs once per entry with eol 0, then once more with eol positive at the end
    // or negative on an error. Both endings count as the part read.
    if (eol != 0) return self->part_read();
    if (info && info->name) {
      self->next.sources.emplace_back(info->name);
      self->next.source_indexes.emplace_back(info->index, info->name);
    }
  }
  static void on_record_stream(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (eol != 0) return self->part_read();
    if (info) {
      // Both lists grow together, so the same position in each means the same stream.
      self->next.record_stream_pids.push_back(process_id(info->proplist));
      self->next.record_stream_sources.push_back(info->source);
    }
  }
  static void on_playback_stream(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (eol != 0) return self->part_read();
    if (info) self->next.playback_stream_pids.push_back(process_id(info->proplist));
  }

  // What changed is ignored: any event leads to a complete new reading.
  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
    static_cast<Impl*>(data)->refresh();
  }

  static void on_state(pa_context* c, void* data) {
    auto* self = static_cast<Impl*>(data);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        // Subscribing comes before the first reading: a change made while that reading runs is
        // then reported and causes another, where the opposite order could miss it.
        pa_context_set_subscribe_callback(c, on_event, self);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                              PA_SUBSCRIPTION_MASK_SOURCE |
                                                              PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                              PA_SUBSCRIPTION_MASK_SINK_INPUT);
        drop(pa_context_subscribe(c, mask, nullptr, nullptr));
        {
          std::lock_guard lock(self->mu);
          self->ready = true;
        }
        self->changed.notify_all();
        self->refresh();
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->fail(std::string("the connection ended: ") + pa_strerror(pa_context_errno(c)));
        break;
      // The states on the way to ready need no action.
      default:
        break;
    }
  }

  // Issues a request under the loop's lock and waits for its callback.
  template <class Issue>
  Outcome request(Issue issue, std::chrono::milliseconds limit) {
    // Points into the list, so it stays valid while other requests add theirs.
    Outcome* o;
    {
      std::lock_guard lock(mu);
      if (failed) return Outcome{this, true, false, PA_INVALID_INDEX, failure};
      o = &outcomes.emplace_back();
      o->owner = this;
    }
    // Taken only after mu is released; holding both in this order could deadlock with a callback.
    // The lock also keeps the callback from running until the request has been issued completely.
    pa_threaded_mainloop_lock(loop);
    pa_operation* op = issue(o);
    // Read while the loop is still locked, before other traffic can change the context's last
    // error.
    const std::string refused = op ? "" : pa_strerror(pa_context_errno(context));
    drop(op);
    pa_threaded_mainloop_unlock(loop);
    std::unique_lock lock(mu);
    if (!op) return Outcome{this, true, false, PA_INVALID_INDEX, refused};
    // After a timeout the Outcome stays in the list, because the answer may still come and its
    // callback writes there.
    if (!changed.wait_for(lock, limit, [&] { return o->done; }))
      return Outcome{this, true, false, PA_INVALID_INDEX, "no answer within " + std::to_string(limit.count()) + " ms"};
    return *o;
  }
};


SoundServerClient::SoundServerClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SoundServerClient::~SoundServerClient() = default;

std::unique_ptr<SoundServerClient> SoundServerClient::connect(const std::string& address, std::chrono::milliseconds limit,
                                                              std::string& why) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // A new loop and context for each attempt, as a context that failed cannot be connected again.
    auto impl = std::make_unique<Impl>();
    impl->loop = pa_threaded_mainloop_new();
    if (!impl->loop) {
      why = "pa_threaded_mainloop_new failed";
      return nullptr;
    }
    impl->context = pa_context_new(pa_threaded_mainloop_get_api(impl->loop), "vardel test");
    if (!impl->context) {
      why = "pa_context_new failed";
      return nullptr;
    }
    // Set before the connection begins and the loop thread starts, so no change of state is
    // missed. No loop lock is needed until that thread runs.
    pa_context_set_state_callback(impl->context, Impl::on_state, impl.get());
    // The flag keeps libpulse from starting a server of its own when none answers at the address.
    if (pa_context_connect(impl->context, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      why = std::string("pa_context_connect: ") + pa_strerror(pa_context_errno(impl->context));
    } else if (pa_threaded_mainloop_start(impl->loop) < 0) {
      why = "pa_threaded_mainloop_start failed";
      return nullptr;
    } else {
      std::unique_lock lock(impl->mu);
      impl->changed.wait_until(lock, deadline, [&] { return impl->ready || impl->failed; });
      // Both are checked because the connection may become ready and end again before this thread
      // wakes.
      if (impl->ready && !impl->failed) {
        lock.unlock();
        return std::unique_ptr<SoundServerClient>(new SoundServerClient(std::move(impl)));
      }
      why = impl->failed ? impl->failure : "no answer from " + address;
    }
    // A socket that exists but does not listen yet (between the server's bind and its listen)
    // refuses the connection: the next attempt comes a moment later.
    if (Clock::now() + std::chrono::milliseconds(20) >= deadline) return nullptr;
    // Stops the failed attempt's thread and frees its context before the pause.
    impl.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::uint32_t> SoundServerClient::load_module(const std::string& name, const std::string& arguments,
                                                            std::string& why, std::chrono::milliseconds limit) {
  Impl& d = *impl_;
  auto o = d.request(
      [&](Impl::Outcome* out) {
        // The lambda captures nothing, so it can serve as a C callback; the Outcome travels as its
        // user data.
        return pa_context_load_module(
            d.context, name.c_str(), arguments.c_str(),
            [](pa_context* c, std::uint32_t index, void* data) {
              auto* o = static_cast<Impl::Outcome*>(data);
              {
                std::lock_guard lock(o->owner->mu);
                o->done = true;
                o->index = index;
                // The server answers a failed load with PA_INVALID_INDEX in place of an index.
                o->ok = index != PA_INVALID_INDEX;
                if (!o->ok) o->error = pa_strerror(pa_context_errno(c));
              }
              o->owner->changed.notify_all();
            },
            out);
      },
      limit);
  if (!o.ok) {
    why = "load-module " + name + " " + arguments + ": " + o.error;
    return std::nullopt;
  }
  return o.index;
}

namespace {

// Shared by the requests that answer only yes or no. It runs on the loop thread, and wakes the
// waiters after letting go of mu so they can take it at once.
void on_success(pa_context* c, int success, void* data) {
  auto* o = static_cast<SoundServerClient::Impl::Outcome*>(data);
  {
    std::lock_guard lock(o->owner->mu);
    o->done = true;
    o->ok = success != 0;
    if (!success) o->error = pa_strerror(pa_context_errno(c));
  }
  o->owner->changed.notify_all();
}

}  // namespace

bool SoundServerClient::unload_module(std::uint32_t index, std::string& why, std::chrono::milliseconds limit) {
  Impl& d = *impl_;
  auto o = d.request(
      [&](Impl::Outcome* out) {
        return pa_context_unload_module(d.context, index, on_success, out);
      },
      limit);
  // On success why keeps whatever it held.
  if (!o.ok) why = "unload-module " + std::to_string(index) + ": " + o.error;
  return o.ok;
}

bool SoundServerClient::set_default_source(const std::string& name, std::string& why, std::chrono::milliseconds limit) {
  Impl& d = *impl_;
  auto o = d.request(
      [&](Impl::Outcome* out) {
        return pa_context_set_default_source(d.context, name.c_str(), on_success, out);
      },
      limit);
  if (!o.ok) why = "set-default-source " + name + ": " + o.error;
  return o.ok;
}

// A listing must have been published first, or the empty initial one would satisfy a test for
// something being absent. pred runs with mu held, so it must not call last() or another method of
// this client.
bool SoundServerClient::wait_until(const std::function<bool(const SoundServerListing&)>& pred,
                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return impl_->failed || (impl_->readings > 0 && pred(impl_->current));
  }) && !impl_->failed;
}

// Returns a copy, which later readings do not change; it is empty before the first reading.
SoundServerListing SoundServerClient::last() const {
  std::lock_guard lock(impl_->mu);
  return impl_->current;
}

}  // namespace vardel::test
