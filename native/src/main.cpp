// The program's entry: runs Vardel Recorder on the GTK host.
#include "framework/gtk/gtk_host.h"
#include "lib/startup.h"

int main(int argc, char** argv) {
  vardel::gtk::GtkHostOptions options;
  options.argv.assign(argv, argv + argc);
#ifdef VARDEL_ALLOW_AUTOMATION
  options.allow_automation = true;
#endif
  vardel::gtk::GtkHost host(std::move(options));
  return host.finish(vardel::run(host));
}
