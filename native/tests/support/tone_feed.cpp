#include "support/tone_feed.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vardel::test {

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChunk = kToneRate / 100;  // 10 ms
constexpr int kLead = kToneRate / 5;  // written this far ahead of the clock
constexpr int kMaxBacklog = kToneRate / 2;

}  // namespace

ToneFeed::ToneFeed(int fd, double frequency_hz, bool paced)
    : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC)), frequency_hz_(frequency_hz), paced_(paced) {
  // A reader that went away answers a write with SIGPIPE, which must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

ToneFeed::~ToneFeed() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
  close(fd_);
  close(wake_fd_);
}

void ToneFeed::run() {
  std::vector<std::int16_t> chunk(kChunk);
  std::int64_t written = 0;  // samples
  const auto start = Clock::now();
  std::int64_t skipped = 0;  // samples of the clock not written after a stall
  auto samples_due = [&] {
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<std::int64_t>(elapsed * kToneRate) - skipped;
  };
  for (;;) {
    const std::int64_t due = samples_due();
    if (due - written > kMaxBacklog) skipped += due - written;
    while (!paced_ || written < samples_due() + kLead) {
      // Half of full scale (-6 dBFS): loud by any measure of the tests.
      for (int i = 0; i < kChunk; ++i)
        chunk[i] = static_cast<std::int16_t>(
            16384 * std::sin(2 * std::numbers::pi * frequency_hz_ * static_cast<double>(written + i) / kToneRate));
      const char* data = reinterpret_cast<const char*>(chunk.data());
      std::size_t left = chunk.size() * sizeof(std::int16_t);
      while (left > 0) {
        const ssize_t n = write(fd_, data, left);
        if (n > 0) {
          data += n;
          left -= static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return;  // EPIPE: nobody reads any more
        // The pipe is full (its reader is not running yet, or is slow): wait for room.
        pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents || (p[0].revents & (POLLERR | POLLHUP))) return;
      }
      written += kChunk;
    }
    std::unique_lock lock(mu_);
    const auto next = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(written - kLead + kChunk + skipped) /
                                                                kToneRate));
    if (stop_cv_.wait_until(lock, next, [&] { return stopping_; })) return;
  }
}

}  // namespace vardel::test
