#pragma once
// Bringing the window forward on X11 whatever the window manager's hints say. GTK asks the
// window manager (_NET_ACTIVE_WINDOW) only while it finds the manager's EWMH check window, and
// otherwise raises the window and gives it the keyboard itself. GNOME's manager, restarted in a
// running session, leaves the check behind deleted: GTK's way then puts the keyboard on a
// minimised window that stays out of sight. Here a manager is found by its selection and its
// hold on the root window, and asked itself; the keyboard is set directly only where none runs.
#include <gtk/gtk.h>

#include <cstdint>

#include "framework/host.h"

namespace vardel::gtk {

// The time of the input event by which the person asked for the window (a shortcut's key
// press, a tray menu choice); 0 when it is not known: the server's time at the request.
void note_person_request(std::uint32_t event_time);

// Shows the window unminimised and has it take the keyboard as far as the asker may. The
// person's request makes it the active window outright. The program's own asks as an
// application does, with the time of the person's last input in the window: a manager that
// prevents focus stealing may refuse, and the window asks for attention until it has the focus.
// On the UI thread.
void bring_forward(GtkWindow* window, Asker asker);

}  // namespace vardel::gtk
