#pragma once
// X connections of our own (the click tap's, the display watch's) whose failure is survivable.
//
// Xlib's error handlers are process-wide, and the toolkit's end the process on an I/O error.
// Handlers installed here answer for the registered connections and hand every other one to the
// handler that was there before (the toolkit's): a registered connection that fails goes on to
// its own I/O exit handler (XSetIOErrorExitHandler), and a request it had refused is noted for
// the thread that made it.
//
// Threads: any; call these holding XlibLock, as for every other Xlib call of ours.
#include <X11/Xlib.h>

namespace vardel {

void register_own_display(::Display* dpy);
void unregister_own_display(::Display* dpy);
// Set on the calling thread when the server refused a request of a registered connection
// (cleared by the caller before the requests it checks).
bool& own_request_refused();

}  // namespace vardel
