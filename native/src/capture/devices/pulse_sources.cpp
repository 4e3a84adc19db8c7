/*
 * Steps a private libpulse main loop on the calling thread: first until the context is ready, then
 * until the source query has delivered its last callback. One deadline, taken before the
 * connection starts, covers both waits, so a slow connection leaves less time for the list.
 * Failure or timeout gives nullopt, while a server that lists no sources gives an empty vector.
 */
#include "capture/devices/pulse_sources.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <chrono>
#include <memory>

namespace vardel {

namespace {

struct LoopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextEnd {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct OperationUnref {
  void operator()(pa_operation* o) const {
    pa_operation_cancel(o);
    pa_operation_unref(o);
  }
};

struct SourceQuery {
  std::vector<std::pair<std::string, std::string>> sources;
  bool done = false;
  bool failed = false;
};

// Runs inside the dispatch step, once per source with eol 0, then a last time with eol positive at
// the end of the list or negative on an error. That last call carries no source, so it returns
// before info is read.
void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<SourceQuery*>(data);
  if (eol < 0) q->failed = true;
  if (eol != 0) {
    q->done = true;
    return;
  }
  q->sources.emplace_back(info->name ? info->name : "", info->description ? info->description : "");
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> read_pulse_sources(Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_ptr<pa_mainloop, LoopFree> loop(pa_mainloop_new());
  if (!loop) return std::nullopt;
  std::unique_ptr<pa_context, ContextEnd> ctx(pa_context_new(pa_mainloop_get_api(loop.get()), "Vardel Recorder"));
  if (!ctx) return std::nullopt;
  if (pa_context_connect(ctx.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::nullopt;
  // One round of the loop blocks for at most 50 ms, so the deadline holds.
  auto turn = [&] {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pa_mainloop_prepare(loop.get(), 50'000);
    pa_mainloop_poll(loop.get());
    pa_mainloop_dispatch(loop.get());
    return true;
  };
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(ctx.get());
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state) || !turn()) return std::nullopt;
  }
  SourceQuery query;
  // Declared after the query, so it is destroyed first: on an early return the operation is
  // cancelled while the query its callback writes to still exists.
  std::unique_ptr<pa_operation, OperationUnref> op(pa_context_get_source_info_list(ctx.get(), on_source, &query));
  if (!op) return std::nullopt;
  while (!query.done)
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx.get())) || !turn()) return std::nullopt;
  if (query.failed) return std::nullopt;
  // A member is not moved implicitly on return; without the move the whole list would be copied.
  return std::move(query.sources);
}

}  // namespace vardel
