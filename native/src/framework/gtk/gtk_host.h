#pragma once
// The desktop host over GTK 3 and WebKitGTK: the event loop, the window "main" with its page,
// single instance, exit and restart, SIGTERM/SIGINT as exit requests, and the desktop services.
//
// Threads: run() and finish() on the main thread (which becomes the UI thread); every other
// method from any thread. Work posted with post() runs on the UI thread; what is still queued
// when the loop ends is dropped without running (its destroy notifier frees it), so nobody
// waiting on it hangs.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/blueprint.h"
#include "framework/desktop_controls.h"
#include "framework/folders.h"
#include "framework/host.h"
#include "framework/single_instance.h"

typedef struct _GMainLoop GMainLoop;
typedef struct _GtkWidget GtkWidget;

namespace vardel::gtk {

class PageView;
class GtkMainWindow;
class HideWatch;

struct GtkHostOptions {
  std::vector<std::string> argv;  // the program's own argument vector (for a restart)
  bool allow_automation = false;  // compiled in only for the WebDriver test build
  // The single-instance lock and socket a launcher already holds for this process.
  std::optional<std::pair<int, int>> instance_fds;
};

class GtkHost : public Host {
 public:
  explicit GtkHost(GtkHostOptions options, Folders folders = Folders());
  ~GtkHost() override;

  bool post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  std::shared_ptr<MainWindow> main_window() override;
  void emit(const std::string& event, const Json& payload) override;
  bool request_exit(int code) override;
  bool loop_ended() const override;
  void request_restart() override;
  Result<void> open_url(const std::string& url) override;
  Result<void> open_settings_panel(const std::string& panel) override;
  void reveal(const std::filesystem::path& path, std::function<void(Result<void>)> done) override;
  Result<void> notify(const std::string& title, const std::string& body) override;
  int run(Handlers handlers) override;
  DesktopControls& controls() override { return controls_; }

  // After run(): with the restart code, releases the single-instance lock and executes the
  // program again (returns only when that fails); otherwise returns the exit status.
  int finish(int code);

  // UI thread: the window's requests (GtkMainWindow posts them here).
  GtkWidget* window_widget() const { return window_; }

 private:
  friend class GtkMainWindow;
  struct Posted;
  static int run_posted(void* data);
  static void drop_posted(void* data);

  bool build_window(const WindowDefinition& def);
  void handle_exit_request(std::optional<int> code);
  void restart_now();
  void drop_pending();

  GtkHostOptions options_;
  Folders folders_;
  Handlers handlers_;
  SingleInstance instance_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool exiting_ = false;
  int probe_count_ = 0;
  std::atomic<bool> restart_requested_{false};

  mutable std::mutex mu_;
  bool ended_ = false;
  std::set<unsigned> pending_sources_;
  std::shared_ptr<GtkMainWindow> main_window_;

  DesktopControls controls_;  // its backend works on the UI thread only

  // UI thread only.
  GtkWidget* window_ = nullptr;
  std::unique_ptr<HideWatch> hide_watch_;
  std::unique_ptr<PageView> page_;
};

}  // namespace vardel::gtk
