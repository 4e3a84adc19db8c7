#pragma once
// The native core on the headless host, with its event loop on a thread of its own, for tests
// that call commands as the page would and read what reached the host.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/startup.h"
#include "framework/app.h"
#include "framework/dispatcher.h"
#include "framework/headless/headless_host.h"

namespace vardel::test {

class HeadlessApp {
 public:
  explicit HeadlessApp(Folders folders = Folders(), RunOptions options = {});
  ~HeadlessApp();

  // Calls a command through the dispatcher on the loop's thread and waits for its reply.
  Reply call(const std::string& command, Json args = Json::object(),
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The host calls and events seen so far.
  std::vector<Json> host_calls() const;
  std::vector<Json> events() const;
  // Waits until pred holds of the events so far ({"event", "payload"} each); false when the time ran out.
  bool wait_events(const std::function<bool(const std::vector<Json>&)>& pred, std::chrono::milliseconds timeout);
  // Waits until an event of that name arrived; returns its payload.
  std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout);
  // Waits until the program asked the host for that ({"host": name, ...}); returns the call.
  std::optional<Json> wait_host_call(const std::string& name, std::chrono::milliseconds timeout);

  App& app() { return app_; }
  HeadlessHost& host() { return host_; }
  const Dispatcher& dispatcher() const { return dispatcher_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> host_calls_;
  std::vector<Json> events_;
  HeadlessHost host_;
  App app_;
  Dispatcher dispatcher_{command_table()};
  std::thread loop_;
  std::optional<Result<void>> setup_result_;
};

}  // namespace vardel::test
