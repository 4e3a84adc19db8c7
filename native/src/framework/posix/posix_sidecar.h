#pragma once
// The sidecar facility over fork/exec. Every child is forked by one long-lived spawner thread
// owned by this object. Each child gets its own reader thread that turns its pipes and its exit
// into events, and its own process group, so a kill also ends what it started.
//
// A child does not die with the program: each has a guard, a small process forked beside it
// (a copy of this one that runs no code but its loop), which learns of the program's end from
// the "life" pipe whose only writing end this object holds. When the program ends, by any
// signal or by its own exit, the guard asks the child once to finish (SIGTERM, so that FFmpeg
// writes out its file), and kills the child's process group if it has not ended 10 s later.
// (The kernel's parent-death signal is no use here: FFmpeg's threads inherit it, and FFmpeg
// exits at once, its file unfinished, when several SIGTERMs arrive.)
//
// Lifetime: keep this object for the life of the program (it is managed state); destroying it
// ends every child as the program's end does.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "framework/sidecar.h"

namespace vardel {

class PosixSidecar : public Sidecar {
 public:
  // Sidecars are looked up in dir (the executable's folder by default); only those named in
  // names (the bundle's list by default) are started.
  explicit PosixSidecar(std::filesystem::path dir = executable_dir(),
                        std::vector<std::string> names = bundled_sidecar_names());
  ~PosixSidecar() override;

  Result<SidecarCommand> command(const std::string& name) override;
  Result<SidecarRun> spawn(const SidecarCommand& cmd) override;

 private:
  void spawner_loop();

  bool listed(const std::string& name) const;

  std::filesystem::path dir_;
  std::vector<std::string> names_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  int life_r_ = -1, life_w_ = -1;  // the guards hold the reading end; nothing is ever written
  std::thread spawner_;
};

}  // namespace vardel
