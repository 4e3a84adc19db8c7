#include "framework/gtk/window_forward.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace vardel::gtk {

namespace {

// The input time of the person's last request (a shortcut, a menu item), and when it was noted:
// a request that brought nothing forward must not lend its time to a later one.
struct NotedRequest {
  std::mutex mu;
  std::uint32_t event_time = 0;
  std::chrono::steady_clock::time_point noted_at;
};
NotedRequest& noted_request() {
  static NotedRequest r;
  return r;
}
constexpr auto kNotedRequestLasts = std::chrono::seconds(2);

// The time noted for the request being served, once; 0 when none was noted just now.
std::uint32_t take_person_request_time() {
  auto& r = noted_request();
  std::lock_guard lock(r.mu);
  const std::uint32_t t = r.event_time;
  r.event_time = 0;
  return std::chrono::steady_clock::now() - r.noted_at <= kNotedRequestLasts ? t : 0;
}

// EWMH's source indications in _NET_ACTIVE_WINDOW.
constexpr long kFromApplication = 1;
constexpr long kFromPerson = 2;  // "pager": a direct request of the person

Atom atom(GdkDisplay* display, const char* name) { return gdk_x11_get_xatom_by_name_for_display(display, name); }

// A window manager runs on the screen: it owns the screen's WM_Sn selection (ICCCM) or holds
// the redirection of the root window's children, whether or not its EWMH check is there.
bool window_manager_runs(GdkDisplay* display, int screen) {
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  char selection[32];
  std::snprintf(selection, sizeof selection, "WM_S%d", screen);
  if (XGetSelectionOwner(dpy, atom(display, selection)) != None) return true;
  XWindowAttributes root{};
  return XGetWindowAttributes(dpy, RootWindow(dpy, screen), &root) != 0 &&
         (root.all_event_masks & SubstructureRedirectMask) != 0;
}

// The root's _NET_ACTIVE_WINDOW, None when unset.
Window active_window(GdkDisplay* display, Window root) {
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  Window active = None;
  gdk_x11_display_error_trap_push(display);
  if (XGetWindowProperty(dpy, root, atom(display, "_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type, &format,
                         &items, &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && items == 1 && data)
    active = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
  if (data) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(display);
  return active;
}

// A client message about the window to the window manager, through the root (EWMH).
void tell_window_manager(GdkDisplay* display, Window root, Window window, const char* type,
                         const std::array<long, 5>& data) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = atom(display, type);
  e.xclient.format = 32;
  for (std::size_t i = 0; i < data.size(); ++i) e.xclient.data.l[i] = data[i];
  XSendEvent(GDK_DISPLAY_XDISPLAY(display), root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// The attention asked for ends when the window gets the focus (the manager drops its own state).
void end_attention_on_focus(GtkWindow* window) {
  if (g_object_get_data(G_OBJECT(window), "vardel-attention-watch")) return;
  g_object_set_data(G_OBJECT(window), "vardel-attention-watch", GINT_TO_POINTER(1));
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                     return FALSE;
                   }),
                   nullptr);
}

// No manager: nothing stands between the window and the screen. The keyboard goes to it only
// once the server says it is viewable.
void take_forward_alone(GtkWindow* window, GdkWindow* gw, guint32 time) {
  GdkDisplay* display = gdk_window_get_display(gw);
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  gtk_widget_show(GTK_WIDGET(window));
  gdk_window_show(gw);  // maps and raises
  gdk_x11_display_error_trap_push(display);
  XWindowAttributes a{};
  if (XGetWindowAttributes(dpy, GDK_WINDOW_XID(gw), &a) != 0 && a.map_state == IsViewable)
    XSetInputFocus(dpy, GDK_WINDOW_XID(gw), RevertToParent, time);
  gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace

void note_person_request(std::uint32_t event_time) {
  auto& r = noted_request();
  std::lock_guard lock(r.mu);
  r.event_time = event_time;
  r.noted_at = std::chrono::steady_clock::now();
}

void bring_forward(GtkWindow* window, Asker asker) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) {
    // Elsewhere the compositor alone decides, from what the toolkit tells it.
    if (asker == Asker::Program) gtk_window_set_urgency_hint(window, TRUE);
    gtk_window_present(window);
    return;
  }
  GdkDisplay* display = gdk_window_get_display(gw);
  const int screen = gdk_x11_screen_get_screen_number(gdk_window_get_screen(gw));
  const Window root = RootWindow(GDK_DISPLAY_XDISPLAY(display), screen);
  const Window xid = GDK_WINDOW_XID(gw);
  if (!window_manager_runs(display, screen)) {
    take_forward_alone(window, gw, gdk_x11_get_server_time(gw));
    return;
  }

  long source = kFromPerson;
  guint32 time = 0;
  if (asker == Asker::Person) {
    time = take_person_request_time();
    if (time == 0) time = gdk_x11_get_server_time(gw);
    // The person's request is input meant for this window: a manager that compares times at
    // the map finds it the newest.
    gdk_x11_window_set_user_time(gw, time);
  } else {
    source = kFromApplication;
    // A time of 0 would read as "now" to some managers; 1 is older than any input.
    time = gdk_x11_display_get_user_time(display);
    if (time == 0) time = 1;
    end_attention_on_focus(window);
    gtk_window_set_urgency_hint(window, TRUE);
  }
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  if (asker == Asker::Program)
    tell_window_manager(display, root, xid, "_NET_WM_STATE",
                        {1 /* add */, static_cast<long>(atom(display, "_NET_WM_STATE_DEMANDS_ATTENTION")), 0,
                         kFromApplication, 0});
  // Whether it may take the focus, and the unminimising, are the manager's: the keyboard is
  // never set here on a window it may keep out of sight.
  tell_window_manager(display, root, xid, "_NET_ACTIVE_WINDOW",
                      {source, static_cast<long>(time), static_cast<long>(active_window(display, root)), 0, 0});
  gdk_display_flush(display);
}

}  // namespace vardel::gtk
