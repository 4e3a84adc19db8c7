#include "framework/x11/xlib_threads.h"

#include <X11/Xlib.h>

namespace vardel {

namespace {
std::mutex& xlib_mutex() {
  // Function-local, since XlibLock may be taken before main's first line ends, and never
  // destroyed: a click tap's thread may still close its displays while the program exits.
  static auto* mu = new std::mutex;
  return *mu;
}
}  // namespace

void init_xlib_threads() {
  static std::once_flag once;
  std::call_once(once, [] { (void)XInitThreads(); });
}

XlibLock::XlibLock() : lock_(xlib_mutex()) {}

}  // namespace vardel
