// The program proper: runs Vardel Recorder on the GTK host. Started by the launcher
// (vardel-recorder) with "--instance-fds LOCK,SOCKET" when it already holds the single-instance
// lock, or directly, in which case the host settles the single instance itself.
#include <cstdlib>
#include <string>

#include "app/startup.h"
#include "framework/gtk/gtk_host.h"
#include "framework/gtk/page_view.h"
#include "framework/x11/xlib_threads.h"

int main(int argc, char** argv) {
  vardel::init_xlib_threads();  // before the toolkit or anything else calls X
  vardel::gtk::prepare_page_engine();
  vardel::gtk::GtkHostOptions options;
  options.argv.assign(argv, argv + argc);
  if (options.argv.size() >= 3 && options.argv[1] == "--instance-fds") {
    const std::string& fds = options.argv[2];
    auto comma = fds.find(',');
    if (comma != std::string::npos) {
      char* end = nullptr;
      long lock = std::strtol(fds.c_str(), &end, 10);
      long sock = std::strtol(fds.c_str() + comma + 1, nullptr, 10);
      if (end == fds.c_str() + comma) options.instance_fds = {static_cast<int>(lock), static_cast<int>(sock)};
    }
    options.argv.erase(options.argv.begin() + 1, options.argv.begin() + 3);
  }
  vardel::RunOptions run_options;
#ifdef VARDEL_ALLOW_AUTOMATION
  options.allow_automation = true;
  // The test build may be pointed at a test service on loopback ports of its own:
  // "--backend URL", "--gateway URL" and "--frontend URL" replace the compiled-in addresses.
  for (std::size_t i = 1; i + 1 < options.argv.size(); ++i) {
    const std::string& a = options.argv[i];
    if (a == "--backend") run_options.backend_url = options.argv[++i];
    else if (a == "--gateway") run_options.gateway_url = options.argv[++i];
    else if (a == "--frontend") run_options.frontend_url = options.argv[++i];
  }
#endif
  vardel::gtk::GtkHost host(std::move(options));
  return host.finish(vardel::run(host, run_options));
}
