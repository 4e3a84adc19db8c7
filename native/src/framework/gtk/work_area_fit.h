#pragma once
// A window of fixed size on a monitor whose work area is smaller (a 200 % scale on a screen of
// 1080 pixels under a top bar): its height gives way so that the whole frame stays inside the
// work area, and the page scrolls. Everywhere else the window keeps its size.
#include <gtk/gtk.h>

namespace vardel::gtk {

// Holds content, the window's only child, at width × height, lower where the work area of the
// window's monitor (before the first show: the one it is centred on) is not that tall; checked
// again whenever the window is placed or the monitors change. On the UI thread, before the show.
void fit_to_work_area(GtkWindow* window, GtkWidget* content, int width, int height);

}  // namespace vardel::gtk
