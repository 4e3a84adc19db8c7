#pragma once
// The sidecar facility over fork/exec. Every child is forked by one long-lived spawner thread
// owned by this object, because the kernel's parent-death signal (PR_SET_PDEATHSIG, used so
// that no child outlives the program) fires when the forking *thread* ends. Each child gets its
// own reader thread that turns its pipes and its exit into events, and its own process group,
// so a kill also ends what it started.
//
// Lifetime: children are killed by the kernel when the spawner thread ends, i.e. when this
// object is destroyed; keep it for the life of the program (it is managed state).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "framework/sidecar.h"

namespace vardel {

class PosixSidecar : public Sidecar {
 public:
  // Sidecars are looked up in dir (the executable's folder by default).
  explicit PosixSidecar(std::filesystem::path dir = executable_dir());
  ~PosixSidecar() override;

  Result<SidecarCommand> command(const std::string& name) override;
  Result<SidecarRun> spawn(const SidecarCommand& cmd) override;

 private:
  void spawner_loop();

  std::filesystem::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread spawner_;
};

}  // namespace vardel
