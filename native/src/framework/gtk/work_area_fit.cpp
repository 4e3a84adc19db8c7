/*
 * Keeps a window's content at its wanted size, lowering only the height when the monitor's work
 * area is too short. The wanted size stays on the window, and each window event or screen change
 * computes afresh from it, so the height returns once there is room.
 */
#include "framework/gtk/work_area_fit.h"

#include <algorithm>

namespace vardel::gtk {

namespace {

struct Fit {
  // Borrowed, with no reference taken: it must live as long as refits can run.
  GtkWidget* content;
  int width;
  int height;
};

// The monitor the window is on; before it is mapped, the one under the pointer, where the
// toolkit centres it.
GdkMonitor* monitor_of(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* gw = gtk_widget_get_window(window);
  if (gw && gtk_widget_get_mapped(window)) return gdk_display_get_monitor_at_window(display, gw);
  int x = 0, y = 0;
  if (GdkSeat* seat = gdk_display_get_default_seat(display))
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_device_get_position(pointer, nullptr, &x, &y);
  return gdk_display_get_monitor_at_point(display, x, y);
}

void apply(GtkWidget* window, const Fit& fit) {
  GdkMonitor* monitor = monitor_of(window);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // What the window manager's frame adds, once it is known (the window mapped).
  GdkWindow* gw = gtk_widget_get_window(window);
  const bool placed = gw && gtk_widget_get_mapped(window);
  GdkRectangle frame{};
  int frame_height = 0;
  if (placed) {
    gdk_window_get_frame_extents(gw, &frame);
    frame_height = std::max(0, frame.height - gdk_window_get_height(gw));
  }
  // With a work area 728 high and a frame adding 37, a wanted 800 becomes 691, while a wanted 600
  // stays. The wanted height must be at least 1, or the clamp's bounds cross.
  const int height = std::clamp(area.height - frame_height, 1, fit.height);
  int now_width = 0, now_height = 0;
  gtk_widget_get_size_request(fit.content, &now_width, &now_height);
  // Setting the size can bring another configure-event, which lands here again; an unchanged size
  // ends the round.
  if (now_width != fit.width || now_height != height) gtk_widget_set_size_request(fit.content, fit.width, height);
  if (!placed || height == fit.height) return;
  // Shrunk, the frame goes where the whole of it shows: its top at the work area's top.
  if (frame.y < area.y || frame.y + frame_height + height > area.y + area.height) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_move(GTK_WINDOW(window), x, area.y);
  }
}

constexpr const char* kFitKey = "vardel-work-area-fit";

void refit(GtkWidget* window) {
  if (auto* fit = static_cast<Fit*>(g_object_get_data(G_OBJECT(window), kFitKey))) apply(window, *fit);
}

gboolean refit_on_event(GtkWidget* window, GdkEvent*, gpointer) {
  refit(window);
  // FALSE lets the event go on to the other handlers.
  return FALSE;
}

void refit_on_screen_change(GdkScreen*, gpointer window) { refit(GTK_WIDGET(window)); }

}  // namespace

void fit_to_work_area(GtkWindow* window, GtkWidget* content, int width, int height) {
  // The window owns the record: it is deleted with the window, or when a second call replaces it.
  g_object_set_data_full(G_OBJECT(window), kFitKey, new Fit{content, width, height},
                         [](gpointer p) { delete static_cast<Fit*>(p); });
  g_signal_connect(window, "configure-event", G_CALLBACK(refit_on_event), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(refit_on_event), nullptr);
  GdkScreen* screen = gtk_window_get_screen(window);
  // The screen can outlive the window, so these connections are tied to the window's life.
  for (const char* signal : {"monitors-changed", "size-changed"})
    g_signal_connect_object(screen, signal, G_CALLBACK(refit_on_screen_change), window, G_CONNECT_DEFAULT);
  refit(GTK_WIDGET(window));
}

}  // namespace vardel::gtk
