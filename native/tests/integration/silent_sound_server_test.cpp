// A sound server that accepts the connection and never answers, through the JSON-lines driver:
// the permission check runs on the main thread and must not be held by it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "support/child_process.h"
#include "support/driver_session.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;

// Listens on a unix socket, accepts every connection and never writes a byte.
class SilentSoundServer {
 public:
  explicit SilentSoundServer(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      return;
    thread_ = std::thread([this] {
      while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentSoundServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return thread_.joinable(); }
  std::string address() const { return "unix:" + path_.string(); }
  std::size_t accepted() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<int> held_;
};

TEST(SilentSoundServer, ThePermissionCheckAnswersAtOnceAndACommandBehindItIsNotHeldUp) {
  test::TempDir home;
  SilentSoundServer sound(home / "native");
  ASSERT_TRUE(sound.listening());
  test::ChildProcess driver({test::build_path("vardel-driver")},
                            {{"HOME", home.path().string()},
                             {"XDG_DATA_HOME", ""},
                             {"XDG_STATE_HOME", ""},
                             {"WAYLAND_DISPLAY", ""},
                             {"XDG_SESSION_TYPE", ""},
                             {"PULSE_SERVER", sound.address()}});
  // The driver has started once it answers (its start-up is not part of what is timed below).
  driver.write_line(Json{{"id", 100}, {"cmd", "recording_status"}}.dump());
  ASSERT_TRUE(driver.wait_line(test::reply_to(100), 30s)) << driver.err();
  const auto began = std::chrono::steady_clock::now();
  // Five checks as the permissions screen makes them, each with a command right behind it.
  for (int round = 0; round < 5; ++round) {
    const int check = 2 * round + 1, status = check + 1;
    const auto sent = std::chrono::steady_clock::now();
    driver.write_line(Json{{"id", check}, {"cmd", "check_permissions"}}.dump());
    driver.write_line(Json{{"id", status}, {"cmd", "recording_status"}}.dump());
    auto status_reply = driver.wait_line(test::reply_to(status), 30s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status_reply) << driver.err();
    // The sound server's silence lasts 2 s per reading; the main thread waits a few ms of it.
    EXPECT_LT(took, 1s) << "round " << round << ": "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    auto check_reply = driver.wait_line(test::reply_to(check), 1s);
    ASSERT_TRUE(check_reply);
    EXPECT_EQ(Json::parse(*check_reply)["value"]["microphone"], "unknown") << *check_reply;
  }
  // One reading at a time, each waiting out its 2 s bound: the checks did not each open a
  // connection (the one at start-up, then at most one per 2 s that the rounds took).
  const auto spent = std::chrono::steady_clock::now() - began;
  EXPECT_LE(sound.accepted(), 2u + static_cast<unsigned>(spent / 2s));
  driver.close_stdin();
  EXPECT_EQ(driver.wait_exit(30s), 0);
}

}  // namespace
}  // namespace vardel
