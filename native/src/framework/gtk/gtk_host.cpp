#include "framework/gtk/gtk_host.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "framework/gtk/gobject.h"
#include "framework/gtk/gtk_controls.h"
#include "framework/gtk/hide_watch.h"
#include "framework/gtk/page_view.h"
#include "framework/gtk/window_forward.h"
#include "framework/gtk/work_area_fit.h"

namespace vardel::gtk {

// The window "main". Requests are posted to the UI thread and act on the window only while it
// exists; queries wait for the UI thread's answer (bounded).
class GtkMainWindow : public MainWindow {
 public:
  explicit GtkMainWindow(GtkHost& host) : host_(host) {}

  void show() override {
    act([h = &host_](GtkWindow* w) {
      if (h->hide_watch_) h->hide_watch_->showing();
      gtk_widget_show(GTK_WIDGET(w));
    });
  }
  void hide() override {
    act([h = &host_](GtkWindow* w) {
      if (h->hide_watch_) h->hide_watch_->hiding();
      gtk_widget_hide(GTK_WIDGET(w));
    });
  }
  void unminimize() override { act([](GtkWindow* w) { gtk_window_deiconify(w); }); }
  void minimize() override {
    act([](GtkWindow* w) {
      // Asked before it is mapped, GTK maps the window iconified.
      gtk_window_iconify(w);
      if (!gtk_widget_get_visible(GTK_WIDGET(w))) gtk_widget_show(GTK_WIDGET(w));
    });
  }
  void set_title(const std::string& title) override {
    act([title](GtkWindow* w) {
      const char* now = gtk_window_get_title(w);
      if (!now || title != now) gtk_window_set_title(w, title.c_str());
    });
  }
  void focus(Asker asker) override {
    act([h = &host_, asker](GtkWindow* w) {
      if (h->hide_watch_) h->hide_watch_->showing();
      bring_forward(w, asker);
    });
  }
  std::optional<bool> is_visible() override {
    return query([](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) == TRUE; });
  }
  std::optional<bool> is_focused() override {
    return query([](GtkWindow* w) { return gtk_window_is_active(w) == TRUE; });
  }
  std::optional<bool> is_minimized() override {
    return query([](GtkWindow* w) {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
      return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    });
  }
  bool wait_hidden(std::chrono::milliseconds bound) override {
    if (host_.on_main_thread()) return false;  // the events it waits for would wait for it
    GtkHost* h = &host_;
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    if (!h->post([h, done] {
          if (h->hide_watch_) h->hide_watch_->await(done);
          else done->set_value(true);
        }))
      return true;  // the loop has ended: no window on the screen
    if (answer.wait_for(bound) != std::future_status::ready) return false;
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return true;  // the loop ended before it ran
    }
  }

 private:
  template <class F>
  void act(F f) {
    GtkHost* h = &host_;
    h->post([h, f] {
      if (h->window_) f(GTK_WINDOW(h->window_));
    });
  }
  template <class F>
  std::optional<bool> query(F f) {
    GtkHost* h = &host_;
    auto r = post_and_wait(host_, [h, f]() -> std::optional<bool> {
      if (!h->window_) return std::nullopt;
      return f(GTK_WINDOW(h->window_));
    });
    return r ? *r : std::nullopt;
  }
  GtkHost& host_;
};

struct GtkHost::Posted {
  GtkHost* host;
  std::function<void()> fn;
  unsigned id = 0;
};

namespace {
void set_default_window_icon(std::span<const std::uint8_t> rgba) {
  if (rgba.size() != std::size_t(kWindowIconSize) * kWindowIconSize * 4) return;
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize, kWindowIconSize,
                                              kWindowIconSize * 4);
  g_bytes_unref(bytes);
  if (!icon) return;
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

// The tray icon's private icon-theme folder.
std::optional<std::filesystem::path> icon_folder(const Folders& folders) {
  auto data = folders.data_dir();
  if (!data) return std::nullopt;
  return *data / "icons";
}
}  // namespace

GtkHost::GtkHost(GtkHostOptions options, Folders folders)
    : options_(std::move(options)),
      folders_(std::move(folders)),
      main_thread_(std::this_thread::get_id()),
      controls_(*this, std::make_unique<GtkControls>(icon_folder(folders_))) {}

GtkHost::~GtkHost() {
  drop_pending();
  if (loop_) g_main_loop_unref(loop_);
}

bool GtkHost::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  auto* p = new Posted{this, std::move(fn)};
  p->id = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkHost::run_posted, p, &GtkHost::drop_posted);
  pending_sources_.insert(p->id);
  return true;
}

int GtkHost::run_posted(void* data) {
  auto* p = static_cast<Posted*>(data);
  {
    std::lock_guard lock(p->host->mu_);
    p->host->pending_sources_.erase(p->id);
  }
  try {
    p->fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Vardel Recorder: a UI-thread task failed: %s\n", e.what());
  }
  return G_SOURCE_REMOVE;
}

void GtkHost::drop_posted(void* data) { delete static_cast<Posted*>(data); }

void GtkHost::drop_pending() {
  std::set<unsigned> ids;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    ids.swap(pending_sources_);
  }
  // Removing a source runs its destroy notifier, which frees the work unrun: a promise in it
  // breaks, and post_and_wait returns at once.
  for (unsigned id : ids) g_source_remove(id);
}

bool GtkHost::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::shared_ptr<MainWindow> GtkHost::main_window() {
  std::lock_guard lock(mu_);
  return main_window_;
}

void GtkHost::emit(const std::string& event, const Json& payload) {
  std::string json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  post([this, event, json] {
    if (page_) page_->deliver_event(event, json);
  });
}

bool GtkHost::request_exit(int code) {
  return post([this, code] { handle_exit_request(code); });
}

bool GtkHost::loop_ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void GtkHost::request_restart() {
  restart_requested_ = true;
  if (!request_exit(kRestartExitCode)) {
    restart_now();
    std::_Exit(1);
  }
}

void GtkHost::handle_exit_request(std::optional<int> code) {
  if (exiting_) return;
  RunEvent ev;
  ev.kind = RunEvent::Kind::ExitRequested;
  ev.exit_code = code;
  if (handlers_.run_event) handlers_.run_event(ev);
  if (ev.prevent) return;
  exiting_ = true;
  RunEvent exit_ev;
  exit_ev.kind = RunEvent::Kind::Exit;
  if (handlers_.run_event) handlers_.run_event(exit_ev);
  exit_code_ = code.value_or(0);
  if (loop_) g_main_loop_quit(loop_);
}

void GtkHost::restart_now() {
  instance_.release();
  std::vector<char*> args;
  for (auto& a : options_.argv) args.push_back(a.data());
  if (args.empty()) {
    static char name[] = "vardel-recorder";
    args.push_back(name);
  }
  args.push_back(nullptr);
  std::fflush(nullptr);
  gchar** env = child_environment();  // the new image sets the engine's variables again
  // After an update the old image is gone from the application folder: start its new launcher.
  if (auto program = restart_program()) {
    std::string path = program->string();
    args[0] = path.data();
    execve(path.c_str(), args.data(), env);
  }
  execve("/proc/self/exe", args.data(), env);
  g_strfreev(env);
  std::fprintf(stderr, "Vardel Recorder: restart failed: %s\n", std::strerror(errno));
}

int GtkHost::finish(int code) {
  if (code == kRestartExitCode) {
    restart_now();
    return 1;
  }
  return code;
}

bool GtkHost::build_window(const WindowDefinition& def) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  hide_watch_ = std::make_unique<HideWatch>(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, def.title.c_str());
  gtk_window_set_decorated(w, def.decorations);
  gtk_window_set_deletable(w, def.closable);
  // A fixed window's size is its content's (below): GTK holds a default size on a window that is
  // not resizable as its fixed size, which no work area could lower.
  if (def.resizable) gtk_window_set_default_size(w, static_cast<int>(def.width), static_cast<int>(def.height));
  gtk_window_set_resizable(w, def.resizable);
  if (def.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);

  bool automation = false;
  if (options_.allow_automation)
    for (const auto& a : options_.argv) automation = automation || a == "--automation";

  PageView::Callbacks cb;
  cb.invoke = [this](Invocation& inv) { return handlers_.invoke && handlers_.invoke(inv); };
  cb.page_load = [this](PageLoad ev) {
    if (handlers_.page_load) handlers_.page_load("main", ev);
  };
  cb.post = [this](std::function<void()> fn) { return post(std::move(fn)); };
  page_ = std::make_unique<PageView>(handlers_.blueprint, std::move(cb), automation, folders_.data_dir());
  // A fixed window takes its size from its content; GTK then sets equal minimum and maximum hints.
  gtk_container_add(GTK_CONTAINER(window_), page_->widget());
  if (!def.resizable) fit_to_work_area(w, page_->widget(), static_cast<int>(def.width), static_cast<int>(def.height));

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* h = static_cast<GtkHost*>(self);
                     RunEvent ev;
                     ev.kind = RunEvent::Kind::WindowCloseRequested;
                     ev.label = "main";
                     if (h->handlers_.run_event) h->handlers_.run_event(ev);
                     return ev.prevent ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* h = static_cast<GtkHost*>(self);
                     h->window_ = nullptr;
                     h->hide_watch_.reset();
                     if (h->page_) h->page_->detach();
                     {
                       std::lock_guard lock(h->mu_);
                       h->main_window_.reset();
                     }
                     RunEvent ev;
                     ev.kind = RunEvent::Kind::WindowDestroyed;
                     ev.label = "main";
                     if (h->handlers_.run_event) h->handlers_.run_event(ev);
                   }),
                   this);
  if (!def.maximizable) {
    g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       // With GDK_FUNC_ALL set, the other bits name what the window manager must not offer.
                       if (GdkWindow* gw = gtk_widget_get_window(widget))
                         gdk_window_set_functions(gw, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
                     }),
                     nullptr);
  }
  {
    std::lock_guard lock(mu_);
    main_window_ = std::make_shared<GtkMainWindow>(*this);
  }
  page_->load_start_page(def.url);
  if (def.visible) {
    gtk_widget_show_all(window_);
    if (def.focus) gtk_window_present(w);
  } else {
    gtk_widget_show(page_->widget());
  }
  return true;
}

int GtkHost::run(Handlers handlers) {
  handlers_ = std::move(handlers);
  main_thread_ = std::this_thread::get_id();
  auto build_failure = [&](const std::string& why) {
    std::fprintf(stderr, "error while building Vardel Recorder: %s\n", why.c_str());
    drop_pending();
    return 1;
  };
  if (!handlers_.blueprint) return build_failure("no compiled-in configuration");
  const Manifest& m = handlers_.blueprint->manifest;

  // Single instance first: a later launch hands over to the running one and ends here.
  SecondLaunch launch;
  for (std::size_t i = 1; i < options_.argv.size(); ++i) launch.args.push_back(options_.argv[i]);
  std::error_code ec;
  launch.cwd = std::filesystem::current_path(ec).string();
  auto outcome = SingleInstance::Outcome::Primary;
  if (!options_.instance_fds ||
      !instance_.adopt(m.identifier, options_.instance_fds->first, options_.instance_fds->second))
    outcome = instance_.acquire(m.identifier, launch);
  switch (outcome) {
    case SingleInstance::Outcome::Forwarded: drop_pending(); return 0;
    case SingleInstance::Outcome::Failed: return build_failure("single instance: " + instance_.error());
    case SingleInstance::Outcome::Primary: break;
  }

  // WM_CLASS (both parts) and a Wayland app id that name the desktop entry, io.vardel.recorder.
  g_set_prgname(m.identifier.c_str());
  g_set_application_name(m.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return build_failure("cannot open the display");
  // After the toolkit's start, which sets the class from the program's name.
  gdk_set_program_class(m.identifier.c_str());
  set_default_window_icon(m.default_window_icon);
  const WindowDefinition* def = m.window("main");
  if (!def) return build_failure("the manifest has no window \"main\"");
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Before anything shows: a signal that comes once the window is up is always ours to handle.
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
      static_cast<GtkHost*>(self)->handle_exit_request(std::nullopt);
      return G_SOURCE_CONTINUE;
    }, this);
  if (options_.allow_automation) {
    // The WebDriver build only: SIGHUP emits numbered probe events, so tests can watch native
    // events reach the page (SIGUSR1 is left to the web engine).
    g_unix_signal_add(SIGHUP, +[](gpointer self) -> gboolean {
      // A second event right after the first lets a test see that the first was not delivered.
      auto* h = static_cast<GtkHost*>(self);
      Json n{{"n", ++h->probe_count_}};
      h->emit("app://automation-probe", n);
      h->emit("app://automation-probe-after", n);
      return G_SOURCE_CONTINUE;
    }, this);
    // And SIGUSR2 asks for a restart, as relaunching or an update would.
    g_unix_signal_add(SIGUSR2, +[](gpointer self) -> gboolean {
      static_cast<GtkHost*>(self)->request_restart();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  build_window(*def);
  controls_.watch_tray_host();

  g_unix_fd_add(instance_.listen_fd(), G_IO_IN, +[](int, GIOCondition, gpointer self) -> gboolean {
    auto* h = static_cast<GtkHost*>(self);
    if (auto launch = h->instance_.accept_message()) {
      note_person_request(0);  // the launch carries no input time: now is when it was asked
      if (h->handlers_.second_instance) h->handlers_.second_instance(launch->args, launch->cwd);
    }
    return G_SOURCE_CONTINUE;
  }, this);

  if (handlers_.setup) {
    auto r = handlers_.setup();
    if (!r) {
      std::fprintf(stderr, "%s\n", setup_failure_text(r.error()).c_str());
      drop_pending();
      return 1;
    }
  }
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  if (handlers_.run_event) handlers_.run_event(ready);

  g_main_loop_run(loop_);
  drop_pending();
  return exit_code_;
}

}  // namespace vardel::gtk
