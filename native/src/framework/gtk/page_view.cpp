/*
 * Hosts the application's page in one WebKit view and answers its requests over two custom URI
 * schemes. Page addresses are served from the blueprint's assets; an ipc POST passes the origin
 * and access checks, has its body parsed, and is then answered here for event plugin commands or
 * handed to the invoke callback, whose reply comes back through the post callback to the UI
 * thread. Events go the other way: listen commands fill listeners_, and deliver_event() calls into
 * the page when a name has listeners. After detach(), requests are turned away and late replies
 * are dropped.
 */
#include "framework/gtk/page_view.h"

#include <libsoup/soup.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/strict_json.h"
#include "framework/dispatcher.h"
#include "framework/gtk/gobject.h"
#include "framework/page_protocol.h"

namespace vardel::gtk {

namespace {

constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
constexpr const char* kIpcPrefix = "ipc://localhost/";
constexpr const char* kPagePrefix = "vardel://localhost";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The body is copied into the GBytes, so the caller's string need not outlive the call although
// WebKit reads the stream later. The local references to stream and response end with the scope.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string& mime,
             const Headers& headers, const std::string& body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Set as a header too, or the page does not see it among the response's headers.
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes h
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Error and Refusal share status 400; the page tells them apart by content type, JSON for a
// command's own error and plain text for a refusal. Invalid UTF-8 in a value is replaced when it
// is dumped, where the default handler would throw.
void respond_reply(WebKitURISchemeRequest* request, const Reply& r) {
  const Headers cors = {{"Access-Control-Allow-Origin", kPageOrigin}};
  auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  switch (r.kind) {
    case Reply::Kind::Ok: respond(request, 200, "OK", "application/json", cors, dump(r.value)); break;
    case Reply::Kind::Error: respond(request, 400, "Bad Request", "application/json", cors, dump(r.value)); break;
    case Reply::Kind::Refusal: respond(request, 400, "Bad Request", "text/plain", cors, r.refusal); break;
  }
}

// The request of one command, answered once on the UI thread.
struct PendingReply {
  // Holds a reference of its own until finish(), since the answer may come long after the scheme
  // handler has returned. Null once answered, which makes a second finish() do nothing.
  WebKitURISchemeRequest* request;
  explicit PendingReply(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  // Main thread.
  void finish(const Reply& r) {
    if (!request) return;
    respond_reply(request, r);
    g_object_unref(request);
    request = nullptr;
  }
  // An unanswered request is left to WebKit rather than released off the UI thread.
  ~PendingReply() = default;
};

// A request without a body gives an empty string; nothing is returned only when reading fails or
// the body is too large.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  if (!stream) return body;
  char buf[16384];
  for (;;) {
    GErrorOut err;
    gssize n = g_input_stream_read(stream.get(), buf, sizeof buf, nullptr, err.out());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory use passes the limit by at most one buffer of 16 KiB
    // before the request is given up.
    if (body.size() > kMaxBodyBytes) return std::nullopt;
  }
  return body;
}

// The path of an address under prefix, without its query and fragment; nothing when the
// address is not under it.
std::optional<std::string> path_under(const std::string& uri, const std::string& prefix) {
  if (uri.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = uri.substr(prefix.size());
  auto cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest.resize(cut);
  return rest;
}

// Memory-pressure handling of the web and network processes: caches are dropped once a process
// passes a third of 96 MiB, and harder at half, checked every 10 s (WebKit's default waits 30 s
// against a limit sized by the machine's memory).
WebKitMemoryPressureSettings* page_memory_pressure() {
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, 96);
  // About 32 MiB and 48 MiB of the 96. WebKit wants the conservative threshold below the strict
  // one, so change them together.
  webkit_memory_pressure_settings_set_conservative_threshold(s, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(s, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(s, 10);
  return s;
}

// The Origin header of a request, if it has one.
std::optional<std::string> request_origin(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (!origin) return std::nullopt;
  // Copied, because the text belongs to the request's headers.
  return std::string(origin);
}

}  // namespace

// The caller owns the returned context. With a data folder the site data and cache persist in two
// subfolders of it; without one nothing is written to disk.
WebKitWebContext* new_page_context(const std::optional<std::filesystem::path>& data_dir) {
  WebKitWebsiteDataManager* data = nullptr;
  if (data_dir) {
    auto base = (*data_dir / "webview").string(), cache = (*data_dir / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  // The page is small and local: WebKit is told so, and to give memory back early.
  WebKitMemoryPressureSettings* pressure = page_memory_pressure();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);  // the network process
  // The data manager and the pressure settings can be given only at construction. The context
  // keeps its own reference to the one and its own copy of the other, so both are released right
  // after.
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                             "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

// The caller owns the returned settings and drops its reference once a view has them.
WebKitSettings* new_page_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // One page that never navigates away: no back-forward page cache. A few controls, drawn
  // without GPU compositing, and none of the web features the page never uses.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  return settings;
}

namespace {
constexpr const char* kJitVariable = "JSC_useJIT";
bool jit_variable_set = false;  // by prepare_page_engine, not inherited
}  // namespace

// Has to run before the web process starts, which takes the variable from the environment it
// inherits, and before other threads may read the environment, since setenv is not thread-safe.
void prepare_page_engine() {
  // JavaScriptCore runs the page in its interpreter. The page is a few small screens of our own,
  // as quick to a person that way; the web process keeps about 10 MiB less without the JIT
  // compilers and their code, and maps no memory both writable and executable. A value already
  // in the environment is kept (JSC_useJIT=true brings the JIT back).
  if (!std::getenv(kJitVariable)) {
    setenv(kJitVariable, "false", 1);
    jit_variable_set = true;
  }
}

// A copy the caller frees with g_strfreev. Our own value is taken out: a restarted program would
// otherwise find it, take it for an inherited setting, leave jit_variable_set false and pass the
// variable on to its own children. A value that was inherited stays in.
gchar** child_environment() {
  gchar** env = g_get_environ();
  return jit_variable_set ? g_environ_unsetenv(env, kJitVariable) : env;
}

// The same rule for programs started through GIO; the caller owns the context.
GAppLaunchContext* new_child_launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  if (jit_variable_set) g_app_launch_context_unsetenv(context, kJitVariable);
  return context;
}

PageView::PageView(std::shared_ptr<const AppBlueprint> blueprint, Callbacks callbacks, bool automation,
                   std::optional<std::filesystem::path> data_dir)
    : blueprint_(std::move(blueprint)), callbacks_(std::move(callbacks)) {
  context_ = new_page_context(data_dir);

  // The handlers get a bare pointer to this object, with no destroy notifier. Both schemes have to
  // be known before load_start_page() asks for the first address.
  webkit_web_context_register_uri_scheme(context_, kPageScheme, &PageView::on_page_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, "ipc", &PageView::on_ipc_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  for (const char* scheme : {kPageScheme, "ipc"}) {
    // Secure, so that the page counts as a secure context and its ipc requests are not mixed
    // content; CORS-enabled, so that the page may fetch from ipc, which is another origin to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  if (automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&PageView::on_automation_started), this);
  }

  WebKitSettings* settings = new_page_settings();
  // The context and the automation flag are construct-only properties and cannot be set on a
  // finished view.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // A new widget has a floating reference. Taking it over keeps view_ valid after the window that
  // contains it is destroyed, until the destructor releases it.
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageView::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&PageView::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&PageView::on_load_changed), this);
}

// Detaching comes first, so that replies still queued find alive_ false and do not touch their
// requests.
PageView::~PageView() {
  detach();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(context_, this);
  g_object_unref(view_);
  // The context stays: WebKit keeps calling its scheme handlers with our pointer otherwise.
}

// Runs when the window is destroyed and again from the destructor; repeating it is harmless. Two
// flags are needed: detached_ is a member for handlers that have this object, while alive_ is
// shared with reply closures that may outlive it.
void PageView::detach() {
  detached_ = true;
  *alive_ = false;
  listeners_.clear();
}

void PageView::load_start_page(const std::string& url) {
  const Manifest& m = blueprint_->manifest;
  std::string address = m.development ? m.dev_url : std::string(kPagePrefix) + "/" + url;
  webkit_web_view_load_uri(view_, address.c_str());
}

bool PageView::navigation_allowed(const std::string& uri) const {
  // Accepted by name, before classify_page(), which judges the other addresses.
  if (uri == "about:blank") return true;
  const Manifest& m = blueprint_->manifest;
  return classify_page(uri, m.development, m.dev_url).local;
}

void PageView::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* pv = static_cast<PageView*>(self);
  const char* raw = webkit_uri_scheme_request_get_uri(request);
  auto path = path_under(raw ? raw : "", kPagePrefix);
  if (pv->detached_ || !path || (!path->empty() && path->front() != '/')) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", raw ? raw : "");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto served = serve_page_request(pv->blueprint_->assets, pv->blueprint_->manifest.policy(), *path);
  if (!served) {
    // The literal form, because the message is plain text and a percent sign in it must not be
    // read as a format.
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  respond(request, static_cast<guint>(served->status), "OK", served->mime, served->headers, served->body);
}

void PageView::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<PageView*>(self)->handle_ipc(request);
}

// Each path answers the request once: here for refusals and plugin commands, or later through
// PendingReply. The access check comes before the body is read, so a refused command costs no
// reading or parsing.
void PageView::handle_ipc(WebKitURISchemeRequest* request) {
  const Headers cors = {{"Access-Control-Allow-Origin", kPageOrigin}};
  const char* method_raw = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = method_raw ? method_raw : "GET";
  // The page and ipc are different origins, so WebKit sends this preflight before a POST with a
  // JSON content type. Without the allowed method and header in the answer the POST itself would
  // not be sent.
  if (method == "OPTIONS") {
    respond(request, 204, "No Content", "text/plain",
            {{"Access-Control-Allow-Origin", kPageOrigin},
             {"Access-Control-Allow-Methods", "POST"},
             {"Access-Control-Allow-Headers", "Content-Type"}},
            "");
    return;
  }
  if (detached_ || method != "POST") {
    respond(request, 405, "Method Not Allowed", "text/plain", cors, "the bridge accepts POST only");
    return;
  }

  // Who is calling: the web view WebKit names, and the origin of the frame that made the
  // request, which WebKit writes into its Origin header (a page cannot set that header). The
  // web view's own address would not do: a sandboxed or foreign frame inside the page shares it.
  WebKitWebView* caller = webkit_uri_scheme_request_get_web_view(request);
  // A request from another view, or from none, gets an empty label, and the access check decides
  // on that.
  const std::string label = caller == view_ ? "main" : "";
  const Manifest& m = blueprint_->manifest;
  PageOrigin origin = classify_origin(request_origin(request), m.development, m.dev_url);

  const char* raw = webkit_uri_scheme_request_get_uri(request);
  auto path = path_under(raw ? raw : "", kIpcPrefix);
  // The name arrives escaped: "plugin%3Aevent%7Clisten" becomes "plugin:event|listen". The decoded
  // form is used for both the access check and the dispatch, so the two cannot disagree. An
  // address outside the prefix gives an empty command.
  const std::string command = percent_decode_lossy(path ? *path : "");

  AccessDecision decision = blueprint_->access.check(command, label, label, origin);
  if (!decision.accepted) {
    respond_reply(request, Reply::refuse(decision.refusal));
    return;
  }

  auto body = read_body(request);
  Json args = Json::object();
  if (!body) {
    respond_reply(request, Reply::refuse("the request of command " + command + " could not be read"));
    return;
  }
  // A body that is empty or only white space leaves args as the empty object, so a command without
  // arguments needs no body.
  if (body->find_first_not_of(" \t\r\n") != std::string::npos) {
    JsonText read = read_json_text(*body);
    if (!read.value) {
      respond_reply(request, Reply::refuse("invalid args for command `" + command + "`: " +
                                           (read.too_deep ? std::string("the body ") + kTooDeepText
                                                          : std::string("the body is not JSON"))));
      return;
    }
    args = std::move(*read.value);
  }

  // A prefix test: rfind from position 0 can match only at the start. These commands are answered
  // at once and do not reach the invoke callback.
  if (command.rfind("plugin:", 0) == 0) {
    respond_reply(request, handle_plugin(command, args));
    return;
  }

  auto pending = std::make_shared<PendingReply>(request);
  Invocation inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.webview_label = label;
  // May be called from a worker thread, so it only posts. It captures copies of the post callback
  // and the alive flag instead of this, because the view may be gone by then.
  inv.reply = [pending, post = callbacks_.post, alive = alive_](Reply r) {
    post([pending, alive, r = std::move(r)] {
      // Tested inside the posted work, on the UI thread where detach() clears the flag, so it
      // cannot change between the test and the answer.
      if (*alive) pending->finish(r);
    });
  };
  // A false result means that no handler took the command, so no reply is coming and the refusal
  // is given here, with the text used for an unknown plugin command.
  if (!callbacks_.invoke || !callbacks_.invoke(inv)) pending->finish(Reply::refuse(command_not_found(command)));
}

// Runs on the UI thread, the only one that touches listeners_. A Refusal thrown while the
// arguments are read becomes the reply.
Reply PageView::handle_plugin(const std::string& command, const Json& args) {
  try {
    Args a(command, args);
    if (command == "plugin:event|listen") {
      std::string event = a.required_string("event");
      // Counts on across events and page loads, so an unlisten with an id from an earlier document
      // cannot remove a newer listener.
      std::uint64_t id = next_listener_id_++;
      listeners_[event].insert(id);
      return Reply::success(id);
    }
    if (command == "plugin:event|unlisten") {
      std::string event = a.required_string("event");
      if (!args.contains("eventId")) throw Refusal("command " + command + " missing required key eventId");
      const Json& id = args.at("eventId");
      // JSON has two integer kinds here, and a signed one that is not negative is accepted too.
      // -1, 1.5 and "3" are refused, which keeps the conversion to an unsigned id below valid.
      if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0))
        throw Refusal("invalid args `eventId` for command `" + command + "`: invalid type: " +
                      describe_json_value(id) + ", expected a listener id");
      auto it = listeners_.find(event);
      // An unknown event or id still succeeds, so unlistening twice is no error. An event is
      // dropped with its last id.
      if (it != listeners_.end()) {
        it->second.erase(id.get<std::uint64_t>());
        if (it->second.empty()) listeners_.erase(it);
      }
      return Reply::success(nullptr);
    }
  } catch (const Refusal& e) {
    return Reply::refuse(e.what());
  }
  // Granted, but this framework has no such facility.
  return Reply::refuse(command_not_found(command));
}

// The page is called once per event however many listeners it has; it gets the name and the JSON
// text, not the ids.
void PageView::deliver_event(const std::string& name, const std::string& payload_json) {
  if (detached_) return;
  auto it = listeners_.find(name);
  if (it == listeners_.end() || it->second.empty()) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
  // GVariant strings must be valid UTF-8, so callers have to pass a payload dumped with invalid
  // bytes replaced, as GtkHost::emit() does.
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  // Name and payload go in as arguments of the function rather than as part of the script text, so
  // they need no escaping. The null world name selects the page's own script world, where
  // __vardelEvent is defined.
  webkit_web_view_call_async_javascript_function(
      view_, "if (typeof window.__vardelEvent === 'function') window.__vardelEvent(name, payload);", -1,
      g_variant_builder_end(&b), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GErrorOut err;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, err.out());
        if (v) g_object_unref(v);  // a failure to deliver is ignored
      },
      nullptr);
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to the default handling.
// Requests for a new window are always ignored, whatever their address.
gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
  auto* pv = static_cast<PageView*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Applies to frames inside the page as well as to the page itself. An allowed address falls
    // through to the default, which loads it.
    if (!uri || !pv->navigation_allowed(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Null means that no view is made, so a script's window.open() opens nothing.
GtkWidget* PageView::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void PageView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* pv = static_cast<PageView*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    // The new document knows none of the old one's listeners. They are cleared at the start of the
    // load, before its scripts can register their own; clearing at the end would lose those.
    pv->listeners_.clear();
    if (pv->callbacks_.page_load) pv->callbacks_.page_load(PageLoad::Started);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (pv->callbacks_.page_load) pv->callbacks_.page_load(PageLoad::Finished);
  }
}

void PageView::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* pv = static_cast<PageView*>(self);
  const Manifest& m = pv->blueprint_->manifest;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, m.product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(m.version.major),
                                      static_cast<guint64>(m.version.minor), static_cast<guint64>(m.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // Connected for each session as it starts, so that a session asking for a view is answered
  // below.
  g_signal_connect(session, "create-web-view", G_CALLBACK(&PageView::on_automation_create_view), self);
}

WebKitWebView* PageView::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  // Tests drive the view already in the window instead of a new one; WebKit accepts it because it
  // was built with the automation flag set.
  return static_cast<PageView*>(self)->view_;
}

}  // namespace vardel::gtk
