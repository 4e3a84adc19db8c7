/*
 * Follows a hide of the window from the request until the window has left the screen, and answers
 * waiting promises with the outcome. hiding() records the starting state and opens the hide; the
 * unmap event and the WM_STATE change each note one condition and call advance(), which starts a
 * one-shot timer once both hold. The timer, showing() and window_gone() all end in finish(), which
 * answers the waiters. hiding() has to run while the window is still mapped, or it records
 * nothing.
 */
#include "framework/gtk/hide_watch.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <cmath>
#include <optional>

namespace vardel::gtk {

std::optional<long> wm_state(GdkWindow* gw) {
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(gw);
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, "WM_STATE");
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // An X error, for instance for a window the server no longer has, would by default end the
  // process; the trap discards it and the checks below then yield no state.
  gdk_x11_display_error_trap_push(display);
  int status = XGetWindowProperty(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gw), atom, 0, 2, False,
                                  AnyPropertyType, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::optional<long> state;
  // Xlib returns format 32 items as an array of long, even where long has 64 bits.
  if (status == Success && type != None && format == 32 && count >= 1 && data)
    state = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  return state;
}

namespace {

// One refresh of the monitor the window is on, 60 Hz when the system does not say.
unsigned frame_ms(GdkWindow* gw) {
  GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw) : nullptr;
  const int millihertz = monitor ? gdk_monitor_get_refresh_rate(monitor) : 0;
  if (millihertz <= 0) return 17;
  // Rounded up so that the wait is not shorter than a refresh: 59940 mHz gives 16.68, so 17 ms.
  return static_cast<unsigned>(std::ceil(1'000'000.0 / millihertz));
}

}  // namespace

HideWatch::HideWatch(GtkWidget* window) : window_(window) {
  gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);  // for the window manager's WM_STATE
  g_signal_connect(window_, "unmap-event", G_CALLBACK(&HideWatch::on_unmap), this);
  g_signal_connect(window_, "property-notify-event", G_CALLBACK(&HideWatch::on_property), this);
}

HideWatch::~HideWatch() {
  window_gone();
  g_signal_handlers_disconnect_by_data(window_, this);
}

void HideWatch::hiding() {
  if (in_flight_ || !gtk_widget_get_mapped(window_)) return;
  GdkWindow* gw = gtk_widget_get_window(window_);
  const auto state = wm_state(gw);
  if (state && *state == IconicState) return;  // minimised: the window manager has it off the screen
  in_flight_ = true;
  unmapped_ = withdrawn_ = false;
  // With no window manager, no WM_STATE change will come, so advance() then waits for the unmap
  // alone.
  managed_ = state && *state != WithdrawnState;
  frame_ms_ = frame_ms(gw);
}

void HideWatch::showing() { finish(false); }

void HideWatch::await(std::shared_ptr<std::promise<bool>> done) {
  if (!in_flight_) {
    done->set_value(true);
    return;
  }
  waiters_.push_back(std::move(done));
}

void HideWatch::window_gone() { finish(true); }

gboolean HideWatch::on_unmap(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<HideWatch*>(self);
  if (w->in_flight_) {
    w->unmapped_ = true;
    w->advance();
  }
  return FALSE;
}

gboolean HideWatch::on_property(GtkWidget*, GdkEventProperty* event, gpointer self) {
  auto* w = static_cast<HideWatch*>(self);
  if (w->in_flight_ && w->managed_ && event->atom == gdk_atom_intern_static_string("WM_STATE")) {
    const auto state = event->state == GDK_PROPERTY_DELETE ? std::nullopt : wm_state(event->window);
    if (!state || *state == WithdrawnState) {
      w->withdrawn_ = true;
      w->advance();
    }
  }
  return FALSE;
}

void HideWatch::advance() {
  // The two events may come in either order, and a timer already running is kept.
  if (!unmapped_ || (managed_ && !withdrawn_) || frame_timer_) return;
  // Off the window system's screen: one frame more for the screen to be drawn without it.
  frame_timer_ = g_timeout_add(frame_ms_, &HideWatch::on_frame, this);
}

gboolean HideWatch::on_frame(gpointer self) {
  auto* w = static_cast<HideWatch*>(self);
  // Cleared first, since returning G_SOURCE_REMOVE ends this source and finish() must not remove
  // it too.
  w->frame_timer_ = 0;
  w->finish(true);
  return G_SOURCE_REMOVE;
}

void HideWatch::finish(bool gone) {
  if (frame_timer_) g_source_remove(frame_timer_);
  frame_timer_ = 0;
  in_flight_ = false;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& done : waiters) done->set_value(gone);
}

}  // namespace vardel::gtk
