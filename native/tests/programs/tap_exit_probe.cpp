// vardel-tap-exit-probe: starts a click tap on $DISPLAY and leaves the program while the tap
// thread is still to end, as a program does whose last recording's tap is stopped on a thread
// of its own (or was given up on) when it exits.
//
// The tap is stopped by a handler that the exit runs after everything the program set up for
// its taps was torn down (it was registered before the tap's first start), so the tap thread
// ends at the worst moment every time. Exit 0 when it ended cleanly; 2 when no tap started.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "clicks/xrecord_hook.h"
#include "framework/x11/xlib_threads.h"

using namespace vardel;

namespace {
XRecordHook* hook = nullptr;
}  // namespace

int main() {
  init_xlib_threads();
  std::atexit([] { hook->stop(); });
  hook = new XRecordHook(false);
  auto inbox = std::make_shared<ClickInbox>();
  if (auto failure = hook->start(std::make_unique<TapSender>(inbox))) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    return 2;
  }
  return 0;
}
