/*
 * Runs an event loop over a mutex-guarded queue and answers window, opener and notifier requests
 * by changing flags and reporting JSON to a sink. Calls that imitate the outside world post a
 * function, which run() takes out in order and executes on its own thread, where it reaches the
 * handlers or the controls backend. An exit request passes through the run-event handler, which
 * may hold it back; otherwise it sets exit_code_, and the loop ends on its next pass. The mutex
 * guards the queue, the end state and the window pointer, and is not held while handlers or posted
 * functions run.
 */
#include "framework/headless/headless_host.h"

#include <cstdio>

namespace vardel {

// Models the window as three flags and a title under its own mutex, so it can be used from any
// thread. Each action changes the flags first and then reports its name, and the queries answer
// directly without going through the UI thread.
class HeadlessHost::Window : public MainWindow {
 public:
  explicit Window(HeadlessHost& host) : host_(host) {}
  void show() override { set("window.show", [&] { visible_ = true; }); }
  void hide() override { set("window.hide", [&] { visible_ = false; focused_ = false; }); }
  void unminimize() override { set("window.unminimize", [&] { minimized_ = false; }); }
  // Sets visible_ as well, so minimizing a hidden window makes it visible and iconified.
  void minimize() override { set("window.minimize", [&] { visible_ = true; minimized_ = true; focused_ = false; }); }
  // Reported only when it changes: the controls set it on every refresh.
  void set_title(const std::string& title) override {
    {
      std::lock_guard lock(mu_);
      // The first call is silent too if it sets the title the window starts with.
      if (title == title_) return;
      title_ = title;
    }
    host_.report(Json{{"host", "window.title"}, {"title", title}});
  }
  void focus(Asker) override { set("window.focus", [&] { focused_ = true; }); }
  bool wait_hidden(std::chrono::milliseconds) override { return true; }  // never on a screen
  std::optional<bool> is_visible() override { return read(visible_); }
  std::optional<bool> is_focused() override { return read(focused_); }
  std::optional<bool> is_minimized() override { return read(minimized_); }

 private:
  template <class F>
  void set(const char* what, F change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    // Reported after the lock is released, so a sink that asks the window for its state does not
    // deadlock and sees the change.
    host_.report(Json{{"host", what}});
  }
  // Takes the field by reference so that it is read under the lock; passed by value, it would be
  // read before the lock is taken.
  std::optional<bool> read(const bool& field) {
    std::lock_guard lock(mu_);
    return field;
  }
  HeadlessHost& host_;
  std::mutex mu_;
  bool visible_ = true;
  bool focused_ = true;
  bool minimized_ = false;
  std::string title_ = "Vardel Recorder";
};

namespace {
// Hands out a plain pointer before ownership moves on, because the host needs the headless type's
// deliver functions, which the general interface lacks.
std::unique_ptr<HeadlessControls> make_controls(HeadlessControls*& raw, std::function<void(const Json&)> report) {
  auto c = std::make_unique<HeadlessControls>(std::move(report));
  raw = c.get();
  return c;
}
}  // namespace

// Members are initialized in declaration order: the sinks come first because the controls report
// through them, and controls_backend_ is declared before controls_, whose initializer fills it in.
HeadlessHost::HeadlessHost(Sink host_calls, Sink events)
    : host_calls_(std::move(host_calls)),
      events_(std::move(events)),
      window_(std::make_shared<Window>(*this)),
      controls_(*this, make_controls(controls_backend_, [this](const Json& j) { report(j); })) {}

HeadlessHost::~HeadlessHost() = default;

void HeadlessHost::report(Json call) {
  if (host_calls_) host_calls_(call);
}

bool HeadlessHost::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock with which run() sets the flag, so nothing can slip into the
    // queue after the loop has emptied it.
    if (ended_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

std::size_t HeadlessHost::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool HeadlessHost::on_main_thread() const {
  std::lock_guard lock(mu_);
  // Before run() the stored id stands for no thread, so the answer is false everywhere.
  return std::this_thread::get_id() == main_thread_;
}

std::shared_ptr<MainWindow> HeadlessHost::main_window() {
  std::lock_guard lock(mu_);
  return window_;
}

void HeadlessHost::emit(const std::string& event, const Json& payload) {
  if (events_) events_(Json{{"event", event}, {"payload", payload}});
}

bool HeadlessHost::request_exit(int code) {
  report(Json{{"host", "exit"}, {"code", code}});
  // The report goes out at once on the caller's thread, while the handler sees the request when
  // the queue reaches it. The return value says whether it was queued, not whether the program
  // will exit.
  return post([this, code] { handle_exit_request(code); });
}

bool HeadlessHost::loop_ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void HeadlessHost::choose_menu_item(const std::string& id) {
  post([this, id] { controls_backend_->deliver_menu_choice(id); });
}

void HeadlessHost::tray_icon_event(const TrayIconEvent& event) {
  post([this, event] { controls_backend_->deliver_icon_event(event); });
}

void HeadlessHost::shortcut_key(const Accelerator& accelerator, KeyState state) {
  post([this, accelerator, state] { controls_backend_->deliver_shortcut(accelerator, state); });
}

void HeadlessHost::set_tray_host(bool present) {
  post([this, present] { controls_backend_->set_tray_host(present); });
}

bool HeadlessHost::quit(std::optional<int> code) {
  return post([this, code] { handle_exit_request(code); });
}

void HeadlessHost::request_restart() {
  report(Json{{"host", "restart"}});
  request_exit(kRestartExitCode);
}

void HeadlessHost::handle_exit_request(std::optional<int> code) {
  RunEvent ev;
  ev.kind = RunEvent::Kind::ExitRequested;
  ev.exit_code = code;
  // The handler gets the event by reference and may set prevent; then neither the Exit event nor
  // the exit code follows, and the loop goes on.
  if (handlers_.run_event) handlers_.run_event(ev);
  if (ev.prevent) return;
  RunEvent exit_ev;
  exit_ev.kind = RunEvent::Kind::Exit;
  if (handlers_.run_event) handlers_.run_event(exit_ev);
  // Taken only after both handler calls, since a handler may call post or loop_ended, which lock
  // the same mutex. A request without a code, as from quit(std::nullopt), makes run() return 0.
  std::lock_guard lock(mu_);
  exit_code_ = code.value_or(0);
}

Result<void> HeadlessHost::open_url(const std::string& url) {
  report(Json{{"host", "open_url"}, {"url", url}});
  if (open_url_fails_) return framework_error("no browser");
  return ok();
}

Result<void> HeadlessHost::open_settings_panel(const std::string& panel) {
  report(Json{{"host", "open_settings_panel"}, {"panel", panel}});
  if (open_url_fails_) return framework_error("no settings program");
  return ok();
}

void HeadlessHost::reveal(const std::filesystem::path& path, std::function<void(Result<void>)> done) {
  report(Json{{"host", "reveal"}, {"path", path.string()}});
  // Called before reveal returns, on the caller's thread.
  done(reveal_fails_ ? Result<void>(framework_error("no file manager")) : ok());
}

Result<void> HeadlessHost::notify(const std::string& title, const std::string& body) {
  report(Json{{"host", "notify"}, {"title", title}, {"body", body}});
  if (notify_fails_) return framework_error("no notification server");
  return ok();
}

void HeadlessHost::invoke(Invocation inv) {
  post([this, inv = std::move(inv)]() mutable {
    bool handled = handlers_.invoke && handlers_.invoke(inv);
    // A command "x" that no handler takes is answered with "Command x not found".
    if (!handled && inv.reply) inv.reply(Reply::refuse("Command " + inv.command + " not found"));
  });
}

void HeadlessHost::deliver(RunEvent event) {
  post([this, event]() mutable {
    // Takes the full exit path so that prevent and the code have their effect; handing the event
    // to the handler alone would never end the loop.
    if (event.kind == RunEvent::Kind::ExitRequested) {
      handle_exit_request(event.exit_code);
      return;
    }
    if (handlers_.run_event) handlers_.run_event(event);
  });
}

void HeadlessHost::page_load(const std::string& label, PageLoad ev) {
  post([this, label, ev] {
    if (handlers_.page_load) handlers_.page_load(label, ev);
  });
}

void HeadlessHost::destroy_main_window() {
  post([this] {
    {
      std::lock_guard lock(mu_);
      // Cleared before the event, so a handler that asks for main_window() gets null. A caller
      // still holding the pointer keeps the object alive.
      window_.reset();
    }
    RunEvent ev;
    ev.kind = RunEvent::Kind::WindowDestroyed;
    ev.label = "main";
    if (handlers_.run_event) handlers_.run_event(ev);
  });
}

int HeadlessHost::run(Handlers handlers) {
  {
    std::lock_guard lock(mu_);
    main_thread_ = std::this_thread::get_id();
  }
  handlers_ = std::move(handlers);
  controls_.watch_tray_host();
  // Set-up runs before any queued function, so work posted before or during it waits until it has
  // succeeded.
  if (handlers_.setup) {
    auto r = handlers_.setup();
    if (!r) {
      std::fprintf(stderr, "%s\n", setup_failure_text(r.error()).c_str());
      std::lock_guard lock(mu_);
      ended_ = true;
      return 1;
    }
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
      // The exit code wins over waiting work: the remaining functions are destroyed unrun, and a
      // post_and_wait caller whose promise goes with them gets nothing instead of waiting for its
      // timeout.
      if (exit_code_) {
        ended_ = true;
        queue_.clear();
        return *exit_code_;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so the function may itself post more work.
    fn();
  }
}

}  // namespace vardel
