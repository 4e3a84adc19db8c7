#pragma once
// A PulseAudio server of one test alone, which the program under test (and pactl) reach through
// PULSE_SERVER while the value lives: by default with one microphone, "vardel_lost" ("Lost
// microphone"), else with the modules given (lines of its start-up script, where "@DIR@" stands
// for a folder of the server's own).
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vardel::test {

class PrivatePulse {
 public:
  explicit PrivatePulse(const std::string& modules = "load-module module-null-sink sink_name=lost_null\n"
                                                     "load-module module-null-source source_name=vardel_lost "
                                                     "description='Lost microphone' max_latency_msec=10\n");
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool ready() const { return ready_; }
  bool kill() { return server_->kill_and_reap(SIGKILL); }
  // pactl on this server; its output, or nothing when it failed.
  std::optional<std::string> pactl(const std::vector<std::string>& args);
  // Loads a module; its index, or nothing when the server refused it.
  std::optional<std::string> load_module(const std::vector<std::string>& module_and_args);

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
  std::optional<std::string> old_;
  bool ready_ = false;
};

}  // namespace vardel::test
