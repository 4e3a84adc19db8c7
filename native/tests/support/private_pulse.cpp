/*
 * Starts a PulseAudio server whose script and socket lie in its own temporary folder, then points
 * the whole test process's PULSE_SERVER at it until destruction. pactl() and load_module() name no
 * server and rely on that variable, so values that overlap must be destroyed in reverse order to
 * bring the old setting back.
 */
#include "support/private_pulse.h"

#include <stdlib.h>

#include <fstream>

#include "core/utf8.h"
#include "support/process.h"
#include "support/x_display.h"

namespace vardel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PrivatePulse::PrivatePulse(const std::string& modules) {
  const fs::path socket = dir_ / "native";
  std::string script = modules;
  for (auto at = script.find("@DIR@"); at != std::string::npos; at = script.find("@DIR@", at))
    script.replace(at, 5, dir_.path().string());
  std::ofstream(dir_ / "default.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string()
                                     << "\n" << script;
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--disallow-exit", "-F", (dir_ / "default.pa").string()},
      // Off the session bus, where a second such server beside it would find the name of the
      // first taken and not start.
      std::map<std::string, std::string>{{"HOME", dir_.path().string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}});
  ready_ = eventually([&] { return fs::exists(socket); }, 10s, 50ms);
  // old_ stays without a value when the variable was unset, which the destructor restores by
  // unsetting it, not by leaving it empty.
  if (const char* old = getenv("PULSE_SERVER")) old_ = old;
  // Set even when ready_ is false, so clients fail to connect instead of reaching the session's
  // own server.
  setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
}

PrivatePulse::~PrivatePulse() {
  if (old_) setenv("PULSE_SERVER", old_->c_str(), 1);
  else unsetenv("PULSE_SERVER");
}

std::optional<std::string> PrivatePulse::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv, "");
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

std::optional<std::string> PrivatePulse::load_module(const std::vector<std::string>& module_and_args) {
  std::vector<std::string> args{"load-module"};
  args.insert(args.end(), module_and_args.begin(), module_and_args.end());
  auto out = pactl(args);
  if (!out) return std::nullopt;
  // pactl ends the index with a newline: "23\n" becomes "23", fit to pass on as an argument.
  return std::string(trim_unicode_white_space(*out));
}

}  // namespace vardel::test
