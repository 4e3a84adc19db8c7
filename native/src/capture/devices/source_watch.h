#pragma once
// Watches the PulseAudio source a capture run records from. When the server removes that source
// (a headset unplugged), it moves the run's record stream to another source, the default one or
// the speakers' monitor, and FFmpeg learns of it only when that source's first sound reaches it
// (its pulse input then fails): seconds later, or never for a source that sends nothing. The
// watch tells as soon as the server reports the source gone, and ends the record streams the
// server moved, so that the recording ends as one whose microphone stopped working, without the
// other source's sound.
//
// The server itself going away while the source is watched (a sound server that crashed or was
// restarted) loses the source too: FFmpeg's reader may learn of it only once it reads again,
// and the recording would go on without sound meanwhile.
//
// Threads: each watch runs its own libpulse loop thread. The listener is called once, on that
// thread, or at once on the attaching thread when the source had already gone; it must not block.
#include <functional>
#include <memory>
#include <string>

#include "framework/runtime/runtime.h"

namespace vardel {

// How the watched source was lost.
enum class SourceLoss { Removed, ServerGone };

class SourceWatch {
 public:
  struct Impl;
  explicit SourceWatch(std::unique_ptr<Impl> impl);
  ~SourceWatch();
  SourceWatch(const SourceWatch&) = delete;
  SourceWatch& operator=(const SourceWatch&) = delete;

  // Whether the server reported the source gone, the watch found it missing, or the server went.
  bool lost() const;
  // Calls the listener once: when the source goes, or at once when it has gone.
  void on_lost(std::function<void(SourceLoss)> listener);
  // When the source goes, the record streams of that process are ended too: the server moved
  // them to another source, and their reader learns at once that they are gone instead of
  // waiting for that source's sound.
  void end_streams_of(int pid);

 private:
  std::unique_ptr<Impl> impl_;
};

inline constexpr Millis kSourceWatchStartLimit{2000};

// Connects to the sound server, subscribes to its source changes and finds the source by name,
// all within the limit. Nothing when the server cannot be reached or does not answer in time:
// then there is nothing to watch (a server that has gone is told by FFmpeg's own error).
std::unique_ptr<SourceWatch> watch_pulse_source(const std::string& name, Millis limit = kSourceWatchStartLimit);

}  // namespace vardel
