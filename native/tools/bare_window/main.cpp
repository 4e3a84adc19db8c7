// vardel-bare-window: the yardstick of the window benchmark. A GTK window of the main window's
// size holding one web view with the program's own engine settings, showing a one-line page,
// and nothing else: no page bridge, tray, shortcuts or recorder.
//
//   vardel-bare-window DATA_DIR
//
// The view keeps its data under DATA_DIR as the program does under its data folder. Runs until
// it is sent SIGTERM or SIGINT.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>

#include "framework/gtk/page_view.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vardel-bare-window DATA_DIR\n");
    return 2;
  }
  vardel::gtk::prepare_page_engine();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, "Vardel Recorder");
  gtk_window_set_default_size(w, 360, 520);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);

  WebKitWebContext* context = vardel::gtk::new_page_context(std::filesystem::path(argv[1]));
  WebKitSettings* settings = vardel::gtk::new_page_settings();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_widget_set_size_request(view, 360, 520);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>Vardel Recorder</title><h1>Vardel Recorder</h1>",
                            "about:blank");

  auto quit = +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
