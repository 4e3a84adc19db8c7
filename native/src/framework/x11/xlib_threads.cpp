#include "framework/x11/xlib_threads.h"

#include <X11/Xlib.h>

namespace vardel {

namespace {
std::mutex& xlib_mutex() {
  static std::mutex mu;  // function-local: XlibLock may be taken before main's first line ends
  return mu;
}
}  // namespace

void init_xlib_threads() {
  static std::once_flag once;
  std::call_once(once, [] { (void)XInitThreads(); });
}

XlibLock::XlibLock() : lock_(xlib_mutex()) {}

}  // namespace vardel
