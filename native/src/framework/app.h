#pragma once
// The application handle: the host framework, the runtime, the managed state and the folders.
// One App lives for the whole process; tasks and callbacks hold it by reference. It outlives
// the runtime's tasks because the runtime is shut down before the App goes away.
#include <memory>

#include "core/log.h"
#include "framework/folders.h"
#include "framework/host.h"
#include "framework/runtime/runtime.h"
#include "framework/state.h"

namespace vardel {

class App : public LogFolder {
 public:
  App(Host& host, Folders folders = Folders()) : host_(host), folders_(std::move(folders)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Host& host() { return host_; }
  Runtime& runtime() { return runtime_; }
  const Folders& folders() const { return folders_; }
  std::optional<std::filesystem::path> log_dir() const override { return folders_.log_dir(); }
  StateRegistry& states() { return states_; }

  template <class T>
  T& state() const { return states_.get<T>(); }
  template <class T>
  std::shared_ptr<T> try_state() const { return states_.try_get<T>(); }
  // False (keeping the first value) when T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> v) { return states_.manage<T>(std::move(v)); }

  void emit(const std::string& event, const Json& payload) { host_.emit(event, payload); }

 private:
  Host& host_;
  Folders folders_;
  StateRegistry states_;
  Runtime runtime_;  // declared last: destroyed (and shut down) first
};

}  // namespace vardel
