#pragma once
// The web view of the window "main" and the bridge to its page:
//   vardel://localhost/  the page, served from the compiled-in assets under the policy;
//   ipc://localhost/<command>  the page's commands, through the access check to the
//                              dispatcher (or the event facility) and back;
//   events to the page through its one dispatcher function, for the names it listens to.
// The page may not navigate away from its origin, open windows, or load a dropped file.
//
// Threads: everything here runs on the UI thread except reply routing, which posts there.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "framework/blueprint.h"
#include "framework/host.h"

namespace vardel::gtk {

// The web engine as the window "main" has it: a context keeping the view's data under
// data_dir (in memory without one), and the view's settings. Each call makes a new one.
WebKitWebContext* new_page_context(const std::optional<std::filesystem::path>& data_dir);
WebKitSettings* new_page_settings();

// What of the engine only the environment carries, for every web process started later: called
// once at the top of main, before any thread starts (it sets environment variables). Those
// variables are for WebKit's processes alone: the programs the program starts itself (the
// browser, the settings, the program again at a restart) are started without them.
void prepare_page_engine();
// The process's environment less what prepare_page_engine set (a value that was there before it
// stays). A new string vector, for g_strfreev.
gchar** child_environment();
// A launch context (GIO's) that starts a program without what prepare_page_engine set.
GAppLaunchContext* new_child_launch_context();

class PageView {
 public:
  struct Callbacks {
    std::function<bool(Invocation&)> invoke;  // the program's commands
    std::function<void(PageLoad)> page_load;
    std::function<bool(std::function<void()>)> post;  // onto the UI thread
  };

  // automation: the view may be driven by WebKitWebDriver (a test-only build).
  PageView(std::shared_ptr<const AppBlueprint> blueprint, Callbacks callbacks, bool automation,
           std::optional<std::filesystem::path> data_dir);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  WebKitWebView* view() const { return view_; }
  // The window definition's page: vardel://localhost/<url>, or the development server.
  void load_start_page(const std::string& url);
  // Delivers an event to the page when it listens to that name.
  void deliver_event(const std::string& name, const std::string& payload_json);
  // Forgets the page: its requests are no longer answered (the view is going away).
  void detach();

 private:
  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

  void handle_ipc(WebKitURISchemeRequest* request);
  // A framework command that passed the access check.
  Reply handle_plugin(const std::string& command, const Json& args);
  bool navigation_allowed(const std::string& uri) const;

  std::shared_ptr<const AppBlueprint> blueprint_;
  Callbacks callbacks_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool detached_ = false;
  std::map<std::string, std::set<std::uint64_t>> listeners_;
  std::uint64_t next_listener_id_ = 1;
  // Shared with reply callbacks, which may outlive the view.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel::gtk
