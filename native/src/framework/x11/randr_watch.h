#pragma once
// Tells each change of an X screen's RandR layout as it happens: the screen's size, its outputs
// and CRTCs, and its monitors (a monitor added, moved or deleted, which the server tells as a
// configure of the root window). The watch has a connection of its own and a thread that waits
// on it; after the subscription, and after each batch of events, it reads the monitors over that
// connection and hands them to the listener. A connection that fails (the server went away) ends
// the watch, never the program, and is told as a screen without monitors.
//
// Threads: the listener is called on the watch's thread ("vardel-randr") and must not block for
// long; the destructor stops and joins that thread, so the listener must not own the watch.
#include <functional>
#include <memory>
#include <string>

#include "framework/x11/xrandr_monitors.h"

namespace vardel {

class RandrWatch {
 public:
  struct Impl;
  explicit RandrWatch(std::unique_ptr<Impl> impl);
  ~RandrWatch();
  RandrWatch(const RandrWatch&) = delete;
  RandrWatch& operator=(const RandrWatch&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

// Watches the screen of the X display (":99"). The first reading comes once the subscription is
// in place, before this returns; nothing when the display cannot be opened.
std::unique_ptr<RandrWatch> watch_randr(const std::string& display_name,
                                        std::function<void(const RandrScreen&)> listener);

}  // namespace vardel
