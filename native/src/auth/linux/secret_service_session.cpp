// The calls of the Secret Service API (org.freedesktop.Secret.*), each bounded, and its prompts.
// libsecret opens the connection and the encrypted session and encodes the secrets; the method
// calls go straight to the service so that no call waits on a prompt the way libsecret's own
// helpers do (they wait for a prompt's end without any limit).
#define SECRET_API_SUBJECT_TO_CHANGE  // secret_service_encode_dbus_secret and its kin
#include "auth/linux/secret_service_session.h"

#include <algorithm>
#include <atomic>
#include <functional>

namespace vardel::secret {

namespace {

constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
// gnome-keyring's own name, and where it shows its prompts (gnome-shell or gcr-prompter).
constexpr const char* kGnomeKeyringName = "org.gnome.keyring";
constexpr const char* kGnomeKeyringPrompter = "org.gnome.keyring.SystemPrompter";
// After the deadline, how long cancelled calls get to report their end before the session
// gives up on them (GDBus reports a cancelled call at the next turn of the context).
constexpr std::chrono::milliseconds kDrainLimit{1000};

}  // namespace

struct Session::Core {
  GMainContext* context = g_main_context_new();
  GCancellable* cancellable = g_cancellable_new();
  Clock::time_point deadline;
  Clock::time_point cap;  // the end of the whole conversation, whatever the deadline says
  bool failed = false;    // timed out: everything after fails at once
  int pending = 0;        // callbacks and destroy notifications still to come
  std::atomic<bool> abandoned{false};  // set from any thread; the context is woken for it

  ~Core() {
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }

  Clock::time_point limit() const { return std::min(deadline, cap); }

  // Turns the context until done() holds; false when the deadline passed first or the
  // conversation was abandoned (unless `abandonable` is false). done() may move the deadline.
  bool wait(const std::function<bool()>& done, bool abandonable = true) {
    while (!done()) {
      if (abandonable && abandoned) return false;
      auto now = Clock::now();
      if (now >= limit()) return false;
      turn(std::chrono::ceil<std::chrono::milliseconds>(limit() - now));
    }
    return true;
  }

  // One blocking turn of the context, at most `limit` long.
  void turn(std::chrono::milliseconds limit) {
    GSource* wake = g_timeout_source_new(static_cast<guint>(std::max<long>(1, limit.count())));
    g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
  }

  // Cancels what is pending and lets the cancelled calls report, within kDrainLimit.
  void settle() {
    g_cancellable_cancel(cancellable);
    auto until = Clock::now() + kDrainLimit;
    while (pending > 0 && Clock::now() < until) turn(std::chrono::milliseconds(50));
    while (g_main_context_iteration(context, FALSE)) {
    }
  }

  int call_timeout_ms(std::chrono::milliseconds extra = {}) const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limit() - Clock::now()).count() + extra.count();
    return static_cast<int>(std::clamp<long>(left, 1, G_MAXINT));
  }
};

namespace {

using CorePtr = std::shared_ptr<Session::Core>;

// The result of one asynchronous call, shared by the waiting session and the callback; the
// callback's reference keeps it (and the context) alive if the session gave up on it.
struct Reply {
  CorePtr core;
  GAsyncResult* result = nullptr;
  ~Reply() {
    if (result) g_object_unref(result);
  }
};

void on_ready(GObject*, GAsyncResult* res, gpointer data) {
  auto* reply = static_cast<std::shared_ptr<Reply>*>(data);
  (*reply)->result = G_ASYNC_RESULT(g_object_ref(res));
  (*reply)->core->pending--;
  delete reply;
}

// Starts an operation through start(callback, data) and waits for its result: null when the
// deadline passed (the session has then failed) or the session had failed before. A late
// write is waited for until it is answered or its own limit passes, abandoned or not.
GAsyncResult* await(const CorePtr& core, const std::function<void(GAsyncReadyCallback, gpointer)>& start,
                    std::shared_ptr<Reply>& keep, const LateWrite* late = nullptr) {
  if (core->failed || core->abandoned) {
    core->failed = true;
    return nullptr;
  }
  keep = std::make_shared<Reply>();
  keep->core = core;
  core->pending++;
  start(on_ready, new std::shared_ptr<Reply>(keep));
  auto reply = keep;
  auto answered = [&] { return reply->result != nullptr; };
  if (core->wait(answered, late == nullptr)) return reply->result;
  if (late) {
    if (late->overdue && *late->overdue) (*late->overdue)();
    const auto until = Clock::now() + late->limit;
    while (!answered() && Clock::now() < until)
      core->turn(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
    if (answered()) {
      core->deadline = core->cap = Clock::now() + std::chrono::milliseconds(1);
      return reply->result;
    }
  }
  core->failed = true;
  core->settle();
  return nullptr;
}

// What a prompt's signals and the name watches report.
struct PromptState {
  CorePtr core;
  bool completed = false;
  bool dismissed = true;
  GVariant* result = nullptr;
  bool service_gone = false;
  bool prompter_up = false;
  ~PromptState() {
    if (result) g_variant_unref(result);
  }
};

using PromptPtr = std::shared_ptr<PromptState>;

gpointer hold(const PromptPtr& state) {
  state->core->pending++;
  return new PromptPtr(state);
}

void release(gpointer data) {
  auto* state = static_cast<PromptPtr*>(data);
  (*state)->core->pending--;
  delete state;
}

PromptState& state_of(gpointer data) { return **static_cast<PromptPtr*>(data); }

void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                  gpointer data) {
  PromptState& s = state_of(data);
  if (s.completed) return;
  s.completed = true;
  if (g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) {
    gboolean dismissed = TRUE;
    g_variant_get(params, "(bv)", &dismissed, &s.result);
    s.dismissed = dismissed;
  }
}

GVariant* string_map(const std::map<std::string, std::string>& values) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [k, v] : values) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
  return g_variant_builder_end(&b);
}

GVariant* path_array(const std::vector<std::string>& paths) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  for (const auto& p : paths) g_variant_builder_add(&b, "o", p.c_str());
  return g_variant_builder_end(&b);
}

std::vector<std::string> paths_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter it;
  const gchar* p = nullptr;
  g_variant_iter_init(&it, array);
  while (g_variant_iter_next(&it, "&o", &p)) out.emplace_back(p);
  return out;
}

struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

}  // namespace

Session::Session(KeyringBounds bounds, std::function<void(bool)> prompt_observer)
    : bounds_(bounds), prompt_observer_(std::move(prompt_observer)), core_(std::make_shared<Core>()) {
  const auto now = Clock::now();
  core_->deadline = now + bounds_.service;
  core_->cap = now + bounds_.service + bounds_.person;
  g_main_context_push_thread_default(core_->context);
}

void Session::abandon_on(std::stop_token stop) {
  CorePtr core = core_;
  abandon_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop, std::function<void()>([core] {
    core->abandoned = true;
    g_main_context_wakeup(core->context);
  }));
}

Session::~Session() {
  abandon_.reset();
  // The proxy's own signal subscriptions end with it; their last words arrive on the context.
  if (service_) g_object_unref(service_);
  core_->settle();
  g_main_context_pop_thread_default(core_->context);
}

bool Session::open() {
  std::shared_ptr<Reply> keep;
  GAsyncResult* res = await(core_, [&](GAsyncReadyCallback cb, gpointer data) {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, core_->cancellable, cb, data);
  }, keep);
  if (!res) return false;
  GError* error = nullptr;
  service_ = secret_service_open_finish(res, &error);
  if (error) g_error_free(error);
  if (!service_) return false;
  connection_ = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_));
  gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service_));
  if (!owner || !secret_service_get_session_dbus_path(service_)) {
    g_free(owner);
    return false;
  }
  owner_ = owner;
  g_free(owner);
  return true;
}

GVariant* Session::call(const std::string& path, const char* interface, const char* method, GVariant* params,
                        const GVariantType* reply_type) {
  return call_to(owner_, path, interface, method, params, reply_type);
}

GVariant* Session::call_to(const std::string& destination, const std::string& path, const char* interface,
                           const char* method, GVariant* params, const GVariantType* reply_type,
                           const LateWrite* late, bool* unanswered) {
  if (params) g_variant_ref_sink(params);
  VariantPtr owned_params(params);
  if (!connection_) return nullptr;
  std::shared_ptr<Reply> keep;
  const auto extra = late ? late->limit : std::chrono::milliseconds(0);
  GAsyncResult* res = await(core_, [&](GAsyncReadyCallback cb, gpointer data) {
    g_dbus_connection_call(connection_, destination.c_str(), path.c_str(), interface, method, params, reply_type,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, core_->call_timeout_ms(extra), core_->cancellable, cb,
                           data);
  }, keep, late);
  // Sent and never answered (a call that failed was answered, with its error).
  if (unanswered) *unanswered = !res && keep != nullptr;
  if (!res) return nullptr;
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_finish(connection_, res, &error);
  if (error) {
    // A call that ran out of its D-Bus time-out is the deadline, seen from GDBus.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      core_->failed = true;
      if (unanswered) *unanswered = true;
    }
    g_error_free(error);
  }
  return out;
}

bool Session::is_gnome_keyring() {
  VariantPtr r(call_to("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                       g_variant_new("(s)", kGnomeKeyringName), G_VARIANT_TYPE("(s)")));
  if (!r) return false;
  const gchar* owner = nullptr;
  g_variant_get(r.get(), "(&s)", &owner);
  return owner_ == owner;
}

// Whether a prompt can appear decides how long it may take. A person typing a password needs
// bounds_.person; a prompt nobody can see must not hold the caller longer than bounds_.service.
// gnome-keyring shows its prompts through a prompter (gnome-shell, or gcr-prompter started on
// demand); with none, or one that cannot reach a display, it ends the prompt as dismissed at
// once, or only after its own D-Bus time-out of 25 s when the prompter hangs on the way up.
// So with gnome-keyring the person's time starts when a prompter owns its name, and the
// prompter gets bounds_.service to come up. Other services (KWallet, KeePassXC) show their own
// dialogs: their person's time starts when they accept the prompt.
GVariant* Session::prompt(const std::string& prompt_path) {
  if (core_->failed || !connection_) return nullptr;
  auto state = std::make_shared<PromptState>();
  state->core = core_;
  const bool gnome_keyring = is_gnome_keyring();

  guint completed = g_dbus_connection_signal_subscribe(connection_, owner_.c_str(), kPromptInterface, "Completed",
                                                       prompt_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       on_completed, hold(state), release);
  guint service_watch = g_bus_watch_name_on_connection(
      connection_, owner_.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer data) { state_of(data).service_gone = true; }, hold(state),
      release);
  guint prompter_watch = 0;
  if (gnome_keyring) {
    prompter_watch = g_bus_watch_name_on_connection(
        connection_, kGnomeKeyringPrompter, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { state_of(data).prompter_up = true; },
        [](GDBusConnection*, const gchar*, gpointer data) { state_of(data).prompter_up = false; }, hold(state),
        release);
  }

  VariantPtr accepted(call(prompt_path, kPromptInterface, "Prompt", g_variant_new("(s)", ""), G_VARIANT_TYPE("()")));
  bool ended = false;
  if (accepted) {
    core_->deadline = Clock::now() + bounds_.service;
    bool person_time = false;
    ended = core_->wait([&] {
      if (!person_time && (!gnome_keyring || state->prompter_up)) {
        person_time = true;
        core_->deadline = Clock::now() + bounds_.person;
        if (prompt_observer_) prompt_observer_(true);
      }
      return state->completed || state->service_gone;
    });
    if (person_time && prompt_observer_) prompt_observer_(false);
  }
  // A prompt that ran out of time stays with the service and the person: a password typed
  // later still unlocks the keyring for the next operation. It is not dismissed: gnome-keyring
  // 42 aborts (an assertion in its unlock queue) when an unlock prompt in progress is.
  if (!ended) core_->failed = true;
  g_dbus_connection_signal_unsubscribe(connection_, completed);
  g_bus_unwatch_name(service_watch);
  if (prompter_watch) g_bus_unwatch_name(prompter_watch);
  if (ended) core_->deadline = Clock::now() + bounds_.service;
  if (!state->completed || state->dismissed || !state->result) return nullptr;
  return g_variant_ref(state->result);
}

std::optional<std::string> Session::object_or_prompt(const std::string& object, const std::string& prompt_path) {
  if (object != "/") return object;
  if (prompt_path == "/") return std::nullopt;
  VariantPtr result(prompt(prompt_path));
  if (!result || !g_variant_is_of_type(result.get(), G_VARIANT_TYPE_OBJECT_PATH)) return std::nullopt;
  return std::string(g_variant_get_string(result.get(), nullptr));
}

std::optional<Found> Session::search(const std::map<std::string, std::string>& attributes) {
  VariantPtr r(call(kServicePath, kServiceInterface, "SearchItems", g_variant_new("(@a{ss})", string_map(attributes)),
                    G_VARIANT_TYPE("(aoao)")));
  if (!r) return std::nullopt;
  VariantPtr unlocked(g_variant_get_child_value(r.get(), 0));
  VariantPtr locked(g_variant_get_child_value(r.get(), 1));
  return Found{paths_of(unlocked.get()), paths_of(locked.get())};
}

std::optional<std::string> Session::secret_of(const std::string& item) {
  VariantPtr r(call(item, kItemInterface, "GetSecret",
                    g_variant_new("(o)", secret_service_get_session_dbus_path(service_)),
                    G_VARIANT_TYPE("((oayays))")));
  if (!r) return std::nullopt;
  VariantPtr encoded(g_variant_get_child_value(r.get(), 0));
  SecretValue* value = secret_service_decode_dbus_secret(service_, encoded.get());
  if (!value) return std::nullopt;
  gsize size = 0;
  const gchar* data = secret_value_get(value, &size);
  std::optional<std::string> out;
  if (data) out = std::string(data, size);
  secret_value_unref(value);
  return out;
}

bool Session::unlock(const std::vector<std::string>& objects) {
  VariantPtr r(call(kServicePath, kServiceInterface, "Unlock", g_variant_new("(@ao)", path_array(objects)),
                    G_VARIANT_TYPE("(aoo)")));
  if (!r) return false;
  VariantPtr unlocked_now(g_variant_get_child_value(r.get(), 0));
  const gchar* prompt_path = nullptr;
  g_variant_get_child(r.get(), 1, "&o", &prompt_path);
  if (std::string(prompt_path) == "/") return paths_of(unlocked_now.get()).size() == objects.size();
  VariantPtr result(prompt(prompt_path));
  return result != nullptr;
}

std::optional<std::string> Session::default_collection() {
  VariantPtr r(call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"),
                    G_VARIANT_TYPE("(o)")));
  if (!r) return std::nullopt;
  const gchar* path = nullptr;
  g_variant_get(r.get(), "(&o)", &path);
  return std::string(path);
}

std::optional<std::string> Session::create_default_collection(const std::string& label) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string(label.c_str()));
  VariantPtr r(call(kServicePath, kServiceInterface, "CreateCollection",
                    g_variant_new("(a{sv}s)", &props, "default"), G_VARIANT_TYPE("(oo)")));
  if (!r) return std::nullopt;
  const gchar *collection = nullptr, *prompt_path = nullptr;
  g_variant_get(r.get(), "(&o&o)", &collection, &prompt_path);
  return object_or_prompt(collection, prompt_path);
}

std::optional<bool> Session::collection_locked(const std::string& collection) {
  VariantPtr r(call(collection, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kCollectionInterface, "Locked"), G_VARIANT_TYPE("(v)")));
  if (!r) return std::nullopt;
  VariantPtr boxed(g_variant_get_child_value(r.get(), 0));
  VariantPtr value(g_variant_get_variant(boxed.get()));
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value.get()) != FALSE;
}

Written Session::create_item(const std::string& collection, const std::map<std::string, std::string>& attributes,
                             const std::string& label, const std::string& secret, const LateWrite* late) {
  if (!service_) return Written::No;
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GVariant* encoded = secret_service_encode_dbus_secret(service_, value);
  secret_value_unref(value);
  if (!encoded) return Written::No;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", string_map(attributes));
  bool unanswered = false;
  VariantPtr r(call_to(owner_, collection, kCollectionInterface, "CreateItem",
                       g_variant_new("(a{sv}@(oayays)b)", &props, encoded, TRUE), G_VARIANT_TYPE("(oo)"), late,
                       &unanswered));
  if (!r) return unanswered ? Written::Unknown : Written::No;
  const gchar *item = nullptr, *prompt_path = nullptr;
  g_variant_get(r.get(), "(&o&o)", &item, &prompt_path);
  return object_or_prompt(item, prompt_path).has_value() ? Written::Yes : Written::No;
}

bool Session::delete_item(const std::string& item) {
  VariantPtr r(call(item, kItemInterface, "Delete", nullptr, G_VARIANT_TYPE("(o)")));
  if (!r) return false;
  const gchar* prompt_path = nullptr;
  g_variant_get(r.get(), "(&o)", &prompt_path);
  if (std::string(prompt_path) == "/") return true;
  VariantPtr result(prompt(prompt_path));
  return result != nullptr;
}

}  // namespace vardel::secret
