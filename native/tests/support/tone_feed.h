#pragma once
// A sine tone written into a pipe at the pace it would be played (mono s16le at 48 kHz), for a
// sound server's pipe source or a player that reads it. A sound server reads a pipe source as
// fast as it is filled, so the pace is the feed's: a little ahead of the wall clock, never
// bursting to catch up after a stall (a backlog of more than a fifth of a second is dropped).
//
// Threads: writes on a thread of its own, which ends when the value goes away or when nobody
// reads the pipe any more. Owns the descriptor.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vardel::test {

inline constexpr int kToneRate = 48000;

class ToneFeed {
 public:
  ToneFeed(int fd, double frequency_hz);
  ~ToneFeed();
  ToneFeed(const ToneFeed&) = delete;
  ToneFeed& operator=(const ToneFeed&) = delete;

  // False once the reader has gone (the source was removed, the server ended).
  bool feeding() const { return feeding_; }

 private:
  void run();

  int fd_;
  int wake_fd_;  // an eventfd that ends a wait for room in the pipe
  double frequency_hz_;
  std::atomic<bool> feeding_{true};
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vardel::test
