#pragma once
// The sidecar-process facility: runs an executable shipped beside the program as a child
// process, from an argument vector (never a shell), with its output delivered as events.
//
// Events of one child, in this order: its standard-output and standard-error lines (each
// without its line feed, as bytes), error texts of the facility, then one Terminated (with the
// exit code, none when a signal ended it); the channel is closed after that (the end of events).
//
// A child ends with the program (it gets SIGTERM when the program dies, also by a crash, so
// that FFmpeg finishes its file), but never with the thread or task that asked for it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "framework/runtime/sync.h"

namespace vardel {

struct SidecarEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  std::string text;         // Stdout / Stderr: one line; Error: the facility's text
  std::optional<int> code;  // Terminated: the exit code, none when a signal ended the child
};

// The handle of one child. Threads: any; write_stdin and kill may race safely.
class SidecarChild {
 public:
  virtual ~SidecarChild() = default;
  // Writes bytes to the child's standard input; the failure as text (the child has gone).
  virtual std::optional<std::string> write_stdin(std::string_view bytes) = 0;
  virtual void close_stdin() = 0;
  // Kills the child (and what it started); failures are ignored; a reaped child is left alone.
  virtual void kill() = 0;
  virtual int pid() const = 0;
};

struct SidecarCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

struct SidecarRun {
  std::shared_ptr<SidecarChild> child;
  std::shared_ptr<Channel<SidecarEvent>> events;
};

class Sidecar {
 public:
  virtual ~Sidecar() = default;
  // The command for the sidecar of that name (found beside the program), or why there is none;
  // a name the bundle does not list is refused.
  virtual Result<SidecarCommand> command(const std::string& name) = 0;
  // Starts the command; the failure as an AppError with the facility's text as its message. A
  // program that is not one of the bundle's sidecars in the facility's folder is refused.
  virtual Result<SidecarRun> spawn(const SidecarCommand& cmd) = 0;
};

// The names a sidecar may have: the file names of the bundle's external executables in the
// manifest ("binaries/vardel-ffmpeg" is the sidecar "vardel-ffmpeg"). No other is started.
std::vector<std::string> bundled_sidecar_names();

// The folder of the running executable (through /proc/self/exe); empty when unknown.
std::filesystem::path executable_dir();

}  // namespace vardel
