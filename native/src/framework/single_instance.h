#pragma once
// Single instance: a lock file and a Unix socket in the per-user runtime folder
// ($XDG_RUNTIME_DIR, else a private 0700 folder /tmp/vardel-<uid> of our own). The instance
// that holds the lock listens on the socket; a later launch sends it its arguments and working
// directory and ends. Plain POSIX, no GLib: the host watches listen_fd() in its event loop.
//
// Threads: one owner; accept_message() is called on the thread that watches the socket.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardel {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  enum class Outcome { Primary, Forwarded, Failed };

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the one instance (Primary), or hands the launch to the running one (Forwarded:
  // it answered within the bound). Failed: neither worked; error() says why.
  Outcome acquire(const std::string& name, const SecondLaunch& launch,
                  std::chrono::milliseconds bound = std::chrono::seconds(2));

  // For a launcher that executes the program proper: the lock and the socket stay open across
  // exec (their close-on-exec flag is cleared) and this value forgets them. {lock, socket}.
  std::pair<int, int> hand_over();
  // In the program a launcher executed: takes over the descriptors it handed over. False (and
  // nothing taken) when they are not a locked file and a listening socket.
  bool adopt(const std::string& name, int lock_fd, int listen_fd);

  // The listening socket of the primary instance (non-blocking), or -1.
  int listen_fd() const { return listen_fd_; }
  // Accepts one waiting connection and reads its message (bounded); nothing when there was
  // none, the peer is another user, or the message was unreadable.
  std::optional<SecondLaunch> accept_message();
  // Closes the socket and releases the lock (before a restart execs the program again).
  void release();

  const std::string& error() const { return error_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  bool try_lock();
  bool listen_on_socket();
  std::optional<bool> forward(const SecondLaunch& launch, std::chrono::milliseconds bound);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path lock_path_, socket_path_;
  std::string error_;
};

// $XDG_RUNTIME_DIR when set, else /tmp/vardel-<uid> (created 0700; refused when it is not a
// folder of ours with exactly that mode).
std::optional<std::filesystem::path> runtime_dir(std::string* error);

}  // namespace vardel
