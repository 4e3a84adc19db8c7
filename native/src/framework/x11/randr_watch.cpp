/*
 * Watches a display for screen changes on a connection and a thread of its own. The first screen
 * is read and reported on the caller's thread; after that the watch's thread waits for events,
 * rereads the screen and calls the listener itself. Destroying the watch wakes that thread through
 * an eventfd and joins it.
 */
#include "framework/x11/randr_watch.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "framework/x11/own_connections.h"
#include "framework/x11/xlib_threads.h"

namespace vardel {

struct RandrWatch::Impl {
  ::Display* dpy = nullptr;
  int wake = -1;
  std::atomic<bool> stop{false};
  bool connection_lost = false;  // set by the connection's I/O exit handler, on the watch's thread
  std::function<void(const RandrScreen&)> listener;
  std::thread thread;

  ~Impl() {
    // The order matters: stop is set before the wake-up so the woken thread sees it, and the join
    // precedes closing because run() uses the connection. The listener must not destroy the watch,
    // since the thread would then join itself.
    stop = true;
    if (wake >= 0) {
      const std::uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (dpy) {
      XlibLock xlib;
      XCloseDisplay(dpy);
      unregister_own_display(dpy);
    }
    if (wake >= 0) close(wake);
  }

  static void on_connection_lost(::Display*, void* user) { static_cast<Impl*>(user)->connection_lost = true; }

  void run() {
    pthread_setname_np(pthread_self(), "vardel-randr");
    const int fd = ConnectionNumber(dpy);
    while (!stop) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (stop) break;
      // Draining the whole queue turns a burst into one report: five pending events lead to one
      // reread and one listener call, made after the lock is dropped.
      bool changed = false;
      RandrScreen screen;
      {
        XlibLock xlib;
        // A connection that has gone is found by reading it.
        while (!connection_lost && XPending(dpy) > 0) {
          XEvent ev;
          XNextEvent(dpy, &ev);
          XRRUpdateConfiguration(&ev);  // the screen's size as this connection knows it
          changed = true;
        }
        if (changed && !connection_lost) screen = read_randr_screen(dpy);
      }
      if (connection_lost) {
        // The connection may also fail during the reread, so whatever was read is cleared; the
        // listener gets one last screen without monitors.
        screen.monitors.clear();
        listener(screen);
        break;
      }
      if (changed) listener(screen);
    }
  }
};

RandrWatch::RandrWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RandrWatch::~RandrWatch() = default;

std::unique_ptr<RandrWatch> watch_randr(const std::string& display_name,
                                        std::function<void(const RandrScreen&)> listener) {
  auto impl = std::make_unique<RandrWatch::Impl>();
  impl->listener = std::move(listener);
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return nullptr;
  RandrScreen first;
  {
    XlibLock xlib;
    impl->dpy = XOpenDisplay(display_name.c_str());
    if (!impl->dpy) return nullptr;
    register_own_display(impl->dpy);
    // Together with the registration this keeps an I/O error from ending the process: the handler
    // only sets a flag, which run() checks.
    XSetIOErrorExitHandler(impl->dpy, RandrWatch::Impl::on_connection_lost, impl.get());
    int event_base = 0, error_base = 0;
    const Window root = DefaultRootWindow(impl->dpy);
    if (XRRQueryExtension(impl->dpy, &event_base, &error_base))
      XRRSelectInput(impl->dpy, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // Monitors made or deleted by a client are told as a configure of the root window.
    XSelectInput(impl->dpy, root, StructureNotifyMask);
    XSync(impl->dpy, False);
    // Read after the events are selected, so a change in between is still queued for run() rather
    // than missed.
    first = read_randr_screen(impl->dpy);
  }
  impl->listener(first);
  auto* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error&) {
    // Destroying impl closes the connection; the listener has already had the first screen by
    // then.
    return nullptr;
  }
  return std::make_unique<RandrWatch>(std::move(impl));
}

}  // namespace vardel
