#pragma once
// The in-memory host: no display. The thread that calls run() is the "UI thread" and works
// through a queue of posted functions. Everything the program asks of the window, the opener,
// the notifier and the exit path is reported to a sink as a JSON object ({"host": ...}), and
// events go to an event sink. Used by the unit tests and by the JSON-lines driver.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/desktop_controls.h"
#include "framework/headless/headless_controls.h"
#include "framework/host.h"

namespace vardel {

class HeadlessHost : public Host {
 public:
  using Sink = std::function<void(const Json&)>;

  HeadlessHost(Sink host_calls, Sink events);
  ~HeadlessHost() override;

  bool post(std::function<void()> fn) override;
  // How many posted functions wait for the UI thread: for tests that stage a race with it.
  std::size_t queued() const;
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

  // Hands an invocation to the dispatcher on the UI thread; a name it does not know is refused
  // with "Command {} not found".
  void invoke(Invocation inv);
  // A quit request from outside the program (the system, the end of the driver's input).
  bool quit(std::optional<int> code);
  // Delivers a run event or a page-load event on the UI thread, as the real loop would.
  void deliver(RunEvent event);
  void page_load(const std::string& label, PageLoad ev);
  // Destroys the main window (a "destroyed" window event follows).
  void destroy_main_window();

  // The desktop's side of the tray and the shortcuts, delivered on the UI thread: a chosen menu
  // item, an event of the icon, a key press or release of a shortcut.
  void choose_menu_item(const std::string& id);
  void tray_icon_event(const TrayIconEvent& event);
  void shortcut_key(const Accelerator& accelerator, KeyState state);
  // A panel that shows the tray icon appears or goes away (there is one at start).
  void set_tray_host(bool present);
  // Registering this combination fails from now on, as if another application held it.
  void set_shortcut_taken(const Accelerator& accelerator) { controls_backend_->set_taken(accelerator); }

  // Make the opener, the reveal or the notifier fail from now on (for failure paths).
  void set_open_url_fails(bool v) { open_url_fails_ = v; }
  void set_reveal_fails(bool v) { reveal_fails_ = v; }
  void set_notify_fails(bool v) { notify_fails_ = v; }

 private:
  class Window;
  void report(Json call);
  void handle_exit_request(std::optional<int> code);

  Sink host_calls_;
  Sink events_;
  Handlers handlers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
  std::optional<int> exit_code_;
  std::thread::id main_thread_;
  std::shared_ptr<Window> window_;

  HeadlessControls* controls_backend_;  // owned by controls_
  DesktopControls controls_;

  std::atomic<bool> open_url_fails_{false};
  std::atomic<bool> reveal_fails_{false};
  std::atomic<bool> notify_fails_{false};
};

}  // namespace vardel
