#include "framework/x11/own_connections.h"

#include <mutex>
#include <set>

namespace vardel {

namespace {

struct OwnDisplays {
  std::mutex mu;
  std::set<::Display*> ours;
  XIOErrorHandler previous_io = nullptr;
  XErrorHandler previous_error = nullptr;
};
OwnDisplays& own_displays() {
  // Function-local, since the handlers below have no other way to reach it, and never
  // destroyed: a connection's thread that outlives its owner may close it while the program
  // exits (a click tap until the exit's wait for the tap threads has seen it end).
  static auto* d = new OwnDisplays;
  return *d;
}
bool is_own_display(::Display* dpy) {
  auto& d = own_displays();
  std::lock_guard lock(d.mu);
  return d.ours.count(dpy) != 0;
}

int chained_io_error(::Display* dpy) {
  // Returning lets Xlib go on to the connection's own exit handler.
  if (is_own_display(dpy)) return 0;
  auto& d = own_displays();
  XIOErrorHandler prev;
  {
    std::lock_guard lock(d.mu);
    prev = d.previous_io;
  }
  return prev ? prev(dpy) : 0;
}

int chained_error(::Display* dpy, XErrorEvent* e) {
  if (is_own_display(dpy)) {
    own_request_refused() = true;
    return 0;
  }
  auto& d = own_displays();
  XErrorHandler prev;
  {
    std::lock_guard lock(d.mu);
    prev = d.previous_error;
  }
  return prev ? prev(dpy, e) : 0;
}

}  // namespace

bool& own_request_refused() {
  thread_local bool refused = false;
  return refused;
}

void register_own_display(::Display* dpy) {
  auto& d = own_displays();
  std::lock_guard lock(d.mu);
  d.ours.insert(dpy);
  // Install (again) when someone replaced ours since, keeping theirs as the one to chain to.
  XIOErrorHandler io = XSetIOErrorHandler(chained_io_error);
  if (io != chained_io_error) d.previous_io = io;
  XErrorHandler err = XSetErrorHandler(chained_error);
  if (err != chained_error) d.previous_error = err;
}

void unregister_own_display(::Display* dpy) {
  auto& d = own_displays();
  std::lock_guard lock(d.mu);
  d.ours.erase(dpy);
}

}  // namespace vardel
