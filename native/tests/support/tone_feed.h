#pragma once
// A sine tone written into a pipe (mono s16le at 48 kHz), for a sound server's pipe source or for
// a player. A player takes it at the pace it plays it, as fast as its buffer has room. A sound
// server reads its pipe source as fast as it is filled, so there the pace is the feed's
// (paced): a fifth of a second ahead of the wall clock, which covers the feed's stalls on a
// busy machine (PipeWire fills a cycle it finds no sound for with silence), never bursting to
// catch up after a longer one (a backlog of more than half a second is dropped).
//
// Threads: writes on a thread of its own, which ends when the value goes away or when nobody
// reads the pipe any more. Owns the descriptor.
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vardel::test {

inline constexpr int kToneRate = 48000;

class ToneFeed {
 public:
  ToneFeed(int fd, double frequency_hz, bool paced);
  ~ToneFeed();
  ToneFeed(const ToneFeed&) = delete;
  ToneFeed& operator=(const ToneFeed&) = delete;

 private:
  void run();

  int fd_;
  int wake_fd_;  // an eventfd that ends a wait for room in the pipe
  double frequency_hz_;
  bool paced_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vardel::test
