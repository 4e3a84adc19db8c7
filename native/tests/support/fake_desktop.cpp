/*
 * Plays the file manager and the notification service on a D-Bus bus and writes down each call it
 * gets. The constructor starts a thread and blocks until serve has registered the objects and
 * requested the names. From then on that thread's main loop runs on_call, which adds to calls_
 * under mu_ and wakes wait_call. The destructor stops the loop, joins the thread and only then
 * releases the loop and context it was using.
 */
#include "support/fake_desktop.h"

namespace vardel::test {

namespace {

// serve picks the interfaces by position, 0 for the file manager and 1 for notifications, so their
// order here matters. GDBus checks incoming arguments against these signatures before on_call
// runs.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

FakeDesktop::FakeDesktop(const std::string& address, std::vector<std::string> names, FileManager file_manager)
    : file_manager_(file_manager) {
  std::promise<bool> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, address, names, &ready] { serve(address, names, ready); });
  // Holds the constructor until serve has set the promise, which lives on this stack. serve
  // assigns ctx_ and loop_ before that, so the destructor can read both without a lock.
  ok_ = started.get();
}

FakeDesktop::~FakeDesktop() {
  // Quit from inside the loop, so a quit can never come before the loop runs.
  if (loop_)
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  // After a failed setup serve never enters the loop; the quit then has nothing to stop and the
  // join returns once serve has cleaned up.
  if (thread_.joinable()) thread_.join();
  if (loop_) g_main_loop_unref(loop_);
  if (ctx_) g_main_context_unref(ctx_);
}

std::vector<std::string> FakeDesktop::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeDesktop::wait_call(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Calls that arrived before this one count as well, since the list is searched before the first
  // sleep and is never emptied.
  return arrived_.wait_for(lock, timeout, [&] {
    for (const auto& c : calls_)
      if (c.starts_with(prefix)) return true;
    return false;
  });
}

void FakeDesktop::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
  auto* self = static_cast<FakeDesktop*>(self_ptr);
  std::string m = method;
  gchar* printed = g_variant_print(params, FALSE);
  {
    // The call is recorded before it is answered, so a caller that has its reply can count on
    // finding the call in the list.
    std::lock_guard lock(self->mu_);
    self->calls_.push_back(m + " " + printed);
  }
  self->arrived_.notify_all();
  g_free(printed);
  // Each notification gets the same id, 7. With NeverAnswers a ShowItems call is parked in held_
  // and its caller keeps waiting; returning a value would have used up the reference, so serve
  // drops it at the end instead.
  if (m == "Notify") g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
  else if (m == "GetCapabilities") g_dbus_method_invocation_return_value(inv, g_variant_new_parsed("(@as ['body'],)"));
  else if (m == "GetServerInformation")
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "vardel", "1", "1.2"));
  else if (m == "ShowItems" && self->file_manager_ == FileManager::NeverAnswers) self->held_.push_back(inv);
  else g_dbus_method_invocation_return_value(inv, nullptr);
}

void FakeDesktop::serve(const std::string& address, const std::vector<std::string>& names, std::promise<bool>& ready) {
  GMainContext* ctx = ctx_ = g_main_context_new();
  // This makes the new context the one that the objects registered below deliver their calls to.
  // It also makes this thread the context's owner, so the destructor's quit is queued for the loop
  // instead of running at once in the other thread.
  g_main_context_push_thread_default(ctx);
  // A connection of its own to the given address, not the process-wide shared one. The message bus
  // flag makes GDBus introduce itself to the bus, which must happen before names can be requested.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  bool fine = bus && info;
  static const GDBusInterfaceVTable vtable = {&FakeDesktop::on_call, nullptr, nullptr, {}};
  if (fine) {
    // The objects are in place before any name is requested, so a client that sees a name appear
    // can call it right away.
    fine = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                             nullptr, nullptr) &&
           g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[1], &vtable, this,
                                             nullptr, nullptr);
    for (const auto& name : names) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (!r) fine = false;
      else g_variant_unref(r);
    }
  }
  loop_ = g_main_loop_new(ctx, FALSE);
  ready.set_value(fine);
  if (fine) g_main_loop_run(loop_);
  // Calls never answered end with the connection: their callers see it go.
  for (GDBusMethodInvocation* inv : held_) g_object_unref(inv);
  if (info) g_dbus_node_info_unref(info);
  if (bus) g_object_unref(bus);
  g_main_context_pop_thread_default(ctx);
}

}  // namespace vardel::test
