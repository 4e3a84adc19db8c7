#pragma once
// The desktop framework as the program sees it: the event loop and its run events, the main
// window, the page bridge, exit and restart, and the desktop services. Two implementations:
// framework/gtk (GTK 3 + WebKitGTK) and framework/headless (in memory, for tests and the driver).
//
// Threads: every method may be called from any thread unless its comment says otherwise; work
// that must happen on the UI thread is posted there by the implementation.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "framework/monitors.h"

namespace vardel {

class Sidecar;
class DesktopControls;

// What the bridge answers one command invocation with.
struct Reply {
  enum class Kind { Ok, Error, Refusal };
  Kind kind = Kind::Ok;
  Json value;           // Ok: the result; Error: the AppError's JSON form
  std::string refusal;  // Refusal: the plain text

  static Reply success(Json v) { return {Kind::Ok, std::move(v), {}}; }
  static Reply failure(const AppError& e) { return {Kind::Error, app_error_to_json(e), {}}; }
  static Reply refuse(std::string text) { return {Kind::Refusal, nullptr, std::move(text)}; }
};

using Responder = std::function<void(Reply)>;

// One call of a command from the page (or the driver), already through the access check.
struct Invocation {
  std::string command;
  Json args = Json::object();
  Responder reply;
  std::string webview_label = "main";  // the calling web view
};

struct RunEvent {
  enum class Kind { Exit, ExitRequested, WindowCloseRequested, WindowDestroyed, Ready, Reopen, Other };
  Kind kind = Kind::Other;
  std::optional<int> exit_code;  // ExitRequested
  std::string label;             // window events
  bool prevent = false;          // set by the handler to hold back the exit or the close
};

enum class PageLoad { Started, Finished };

// The restart exit code: the framework starts the program again after the loop ends with it.
inline constexpr int kRestartExitCode = 2147483647;

// Who wants the window forward: the person (a shortcut, the tray, a second launch, the page at
// their action), or the program on its own (a recording that ended by itself).
enum class Asker { Person, Program };

// The window "main" with its web view.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  // Iconifies the window; a hidden one is shown iconified (in the task list, not on screen).
  virtual void minimize() = 0;
  // Takes the keyboard focus. Asked by the person, the window comes forward shown and active;
  // asked by the program, as far as the desktop's focus-stealing prevention lets it, and
  // otherwise it asks for attention. The keyboard never goes to a window that is not shown.
  virtual void focus(Asker asker) = 0;
  virtual void set_title(const std::string& title) = 0;
  // Answered on the UI thread and awaited; nothing when the answer could not be had.
  virtual std::optional<bool> is_visible() = 0;
  virtual std::optional<bool> is_focused() = 0;
  virtual std::optional<bool> is_minimized() = 0;
  // After hide(): waits, at most bound, until the window is off the screen (unmapped, and the
  // screen drawn once without it). True once it is, at once when it was not on a screen; false
  // when the time ran out or it was shown again first. Not on the UI thread (false there).
  virtual bool wait_hidden(std::chrono::milliseconds bound) = 0;
};

struct AppBlueprint;

struct Handlers {
  std::function<bool(Invocation&)> invoke;  // false: not one of the program's commands
  std::function<Result<void>()> setup;      // runs once when the loop is ready
  std::function<void(const std::string& webview_label, PageLoad)> page_load;
  std::function<void(RunEvent&)> run_event;
  // A later launch of the program, with its arguments and working directory (main thread).
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> second_instance;
  // The compiled-in manifest, access control and page the host builds the application from.
  std::shared_ptr<const AppBlueprint> blueprint;
};

class Host {
 public:
  virtual ~Host() = default;

  // Runs fn on the UI thread. False when the event loop has ended and fn will never run.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // The window "main" while it exists, else null.
  virtual std::shared_ptr<MainWindow> main_window() = 0;

  // Sends an event to every listener of the page. Failures are ignored.
  virtual void emit(const std::string& event, const Json& payload) = 0;

  // A quit request with the code through the event loop (it reaches the run-event handler).
  // False when it could not be delivered.
  virtual bool request_exit(int code) = 0;
  // True once the event loop has run to its end: the program's shutdown (or a restart) is
  // under way, and nothing posted runs any more.
  virtual bool loop_ended() const = 0;
  // Marks the process for restart and requests exit with kRestartExitCode.
  virtual void request_restart() = 0;
  // The program a restart runs, with the program's own arguments; none (the default): the
  // running program again. Set by the updater once it replaced the application folder.
  void set_restart_program(std::filesystem::path program) {
    std::lock_guard lock(restart_mu_);
    restart_program_ = std::move(program);
  }
  std::optional<std::filesystem::path> restart_program() const {
    std::lock_guard lock(restart_mu_);
    return restart_program_;
  }

  virtual Result<void> open_url(const std::string& url) = 0;
  // Opens a panel of the desktop's own settings program (GNOME Settings: "sound"...). Fails
  // where the desktop has none that this host knows.
  virtual Result<void> open_settings_panel(const std::string& panel) = 0;
  // Shows the file in the file manager. Returns at once; done runs once, on any thread, with the
  // outcome as soon as it is known, unless the event loop ends first (the desktop host waits for
  // the file manager's answer on its UI thread without blocking it, 15 s at the most).
  virtual void reveal(const std::filesystem::path& path, std::function<void(Result<void>)> done) = 0;
  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;

  // The tray icon, its menu and the global shortcuts (framework/desktop_controls.h).
  virtual DesktopControls& controls() = 0;

  // Runs the event loop with the handlers until it ends; returns the exit code. Main thread.
  virtual int run(Handlers handlers) = 0;

  // The monitors in physical pixels, and the primary one (none when there is none). The default
  // reads the X server's RandR monitors (scale 1; the primary is the one RandR marks, else the
  // first); a host with its own toolkit answers from it.
  virtual Result<std::vector<Monitor>> monitors();
  virtual Result<std::optional<Monitor>> primary_monitor();

  // The sidecar-process facility, made once at start-up; sidecars are looked up in dir (the
  // executable's folder when none). The default forks and execs (framework/posix).
  virtual std::shared_ptr<Sidecar> make_sidecar(std::optional<std::filesystem::path> dir);

 private:
  mutable std::mutex restart_mu_;
  std::optional<std::filesystem::path> restart_program_;
};

// An error of the framework itself, as an AppError.
inline AppError framework_error(std::string text) { return {"framework", std::move(text)}; }

// What the host prints when the set-up hook fails, before the process stops.
inline std::string setup_failure_text(const AppError& e) {
  return "Failed to setup app: error encountered during setup hook: " + display(e);
}

// Runs fn on the UI thread and waits for its result, at most timeout. Runs fn directly on the
// UI thread itself; nothing when the loop is gone, dropped fn unrun, or the time ran out, so it
// never deadlocks at exit.
template <class F>
auto post_and_wait(Host& host, F fn, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "post_and_wait needs a result");
  if (host.on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  if (!host.post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); })) return std::nullopt;
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the loop ended and dropped fn without running it
  }
}

}  // namespace vardel
