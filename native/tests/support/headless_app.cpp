/*
 * Runs the app's event loop on a second thread while the test's thread calls commands and waits
 * for what comes out. Host calls and events are appended to two lists under one mutex, and each
 * append wakes the waiting methods, which scan their list again from the start. The constructor
 * returns once setup has run; the destructor quits the loop, joins it, then shuts the runtime
 * down.
 */
#include "support/headless_app.h"

#include <future>

#include "app/run_events.h"

namespace vardel::test {

HeadlessApp::HeadlessApp(Folders folders, RunOptions options)
    : host_(
          [this](const Json& j) {
            std::lock_guard lock(mu_);
            host_calls_.push_back(j);
            cv_.notify_all();
          },
          [this](const Json& j) {
            std::lock_guard lock(mu_);
            events_.push_back(j);
            cv_.notify_all();
          }),
      app_(host_, std::move(folders)) {
  register_run_state(app_, options);
  register_commands(dispatcher_);
  std::promise<void> ready;
  auto started = ready.get_future();
  loop_ = std::thread([this, &ready, options] {
    Handlers h;
    h.invoke = [this](Invocation& inv) { return dispatcher_.invoke(app_, inv); };
    h.setup = [this, &ready, options] {
      auto r = setup_app(app_, options);
      ready.set_value();
      return r;
    };
    h.page_load = [this](const std::string& label, PageLoad ev) { on_main_page_load(app_, label, ev); };
    h.run_event = [this](RunEvent& ev) { on_run_event(app_, ev); };
    host_.run(std::move(h));
  });
  // The loop's thread holds a reference to the local ready, so the constructor must not return
  // before setup has set it.
  started.wait();
}

HeadlessApp::~HeadlessApp() {
  host_.quit(0);
  loop_.join();
  app_.runtime().shutdown(std::chrono::seconds(5));
}

Reply HeadlessApp::call(const std::string& command, Json args, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  Invocation inv;
  inv.command = command;
  inv.args = std::move(args);
  // The promise is shared because a reply may come after call() has timed out and returned. A
  // command may reply only once: a second set_value would throw.
  inv.reply = [promise](Reply r) { promise->set_value(std::move(r)); };
  host_.invoke(std::move(inv));
  if (future.wait_for(timeout) != std::future_status::ready) return Reply::refuse("test: no reply in time");
  return future.get();
}

std::vector<Json> HeadlessApp::host_calls() const {
  std::lock_guard lock(mu_);
  return host_calls_;
}

std::vector<Json> HeadlessApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// pred runs with mu_ held, so it must not call events() or another method that locks it.
bool HeadlessApp::wait_events(const std::function<bool(const std::vector<Json>&)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

// An event that arrived before this call counts too, and the oldest of that name wins.
std::optional<Json> HeadlessApp::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (e["event"] == name) {
        found = e["payload"];
        return true;
      }
    return false;
  });
  return found;
}

std::optional<Json> HeadlessApp::wait_host_call(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& c : host_calls_)
      if (c["host"] == name) {
        found = c;
        return true;
      }
    return false;
  });
  return found;
}

}  // namespace vardel::test
