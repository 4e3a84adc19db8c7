/*
 * Checks that one running program holds a lock and a socket for its name, and that a later launch
 * passes its arguments and working directory to it over that socket. Each test makes one instance
 * the primary and then launches another against it. A launch waits for the primary to take its
 * message, so tests that expect forwarding run it on another thread while serve_one answers. The
 * runtime directory is shared through the process environment, which the fixture sets and restores
 * around each test.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <future>

#include "framework/single_instance.h"
#include "support/temp_dir.h"

namespace vardel {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  // A folder of its own keeps the test away from a program that is really running. Mode 0700 is
  // what the XDG rules ask of a runtime directory.
  void SetUp() override {
    chmod(dir_.path().c_str(), 0700);
    const char* old = getenv("XDG_RUNTIME_DIR");
    if (old) saved_ = old;
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
  // Waits for one connection on the primary's socket and takes its message.
  static std::optional<SecondLaunch> serve_one(SingleInstance& primary) {
    pollfd p{primary.listen_fd(), POLLIN, 0};
    // Bounded at 5 s, so a launch that never connects gives an empty result instead of a hang.
    if (poll(&p, 1, 5000) != 1) return std::nullopt;
    return primary.accept_message();
  }
  test::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsArgumentsToTheRunningOne) {
  SingleInstance first;
  ASSERT_EQ(first.acquire("app", {{"a"}, "/"}), SingleInstance::Outcome::Primary) << first.error();
  auto second = std::async(std::launch::async, [] {
    SingleInstance s;
    return s.acquire("app", {{"--x", "two words"}, "/tmp"});
  });
  auto got = serve_one(first);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, (std::vector<std::string>{"--x", "two words"}));
  EXPECT_EQ(got->cwd, "/tmp");
  EXPECT_EQ(second.get(), SingleInstance::Outcome::Forwarded);

  // Once the first lets go, the next launch is the one instance.
  first.release();
  SingleInstance third;
  EXPECT_EQ(third.acquire("app", {{}, "/"}), SingleInstance::Outcome::Primary);
}

TEST_F(SingleInstanceTest, AnInstanceThatNeverAnswersFailsTheLaunchWithinTheBound) {
  SingleInstance first;
  ASSERT_EQ(first.acquire("app", {{}, "/"}), SingleInstance::Outcome::Primary);
  // Nothing serves the first instance's socket here, so the second can only run into its limit of
  // 300 ms.
  SingleInstance second;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(second.acquire("app", {{}, "/"}, std::chrono::milliseconds(300)), SingleInstance::Outcome::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(second.error().empty());
}

TEST_F(SingleInstanceTest, TheLockAndSocketCanBeHandedOverAcrossExec) {
  SingleInstance launcher;
  ASSERT_EQ(launcher.acquire("app", {{}, "/"}), SingleInstance::Outcome::Primary);
  auto [lock_fd, listen_fd] = launcher.hand_over();
  // After the hand-over the launcher no longer owns the descriptors, so its end doesn't close what
  // the program goes on using.
  EXPECT_EQ(launcher.listen_fd(), -1);
  SingleInstance program;
  EXPECT_FALSE(program.adopt("app", listen_fd, lock_fd));  // swapped: not a lock and a socket
  // The refused attempt above must leave both descriptors open, or this one could not succeed.
  ASSERT_TRUE(program.adopt("app", lock_fd, listen_fd));
  auto second = std::async(std::launch::async, [] {
    SingleInstance s;
    return s.acquire("app", {{"x"}, "/"});
  });
  ASSERT_TRUE(serve_one(program));
  EXPECT_EQ(second.get(), SingleInstance::Outcome::Forwarded);
}

}  // namespace
}  // namespace vardel
