#pragma once
// Xlib from several threads.
//
// Xlib is safe to use from several threads only when its thread support was set up before any
// other Xlib call of the process: every program calls init_xlib_threads() first thing in main,
// before a toolkit or anything else can open a display.
//
// That is not enough on its own: the extension libraries (libXext and the ones built on it,
// RandR and RECORD among them) keep process-wide lists of the displays that use them, which
// they read without a lock, so opening, using or closing displays with extensions from two
// threads at once can crash the process. Every use of X of our own (the monitor list, the
// permission probes, the click tap) therefore holds XlibLock for as long as it calls Xlib.
// Hold it only across Xlib calls, never across a wait for anything else.
#include <mutex>

namespace vardel {

void init_xlib_threads();

class XlibLock {
 public:
  XlibLock();
  XlibLock(const XlibLock&) = delete;
  XlibLock& operator=(const XlibLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace vardel
