#pragma once
// The desktop's services on a D-Bus bus of a test: org.freedesktop.FileManager1 and
// org.freedesktop.Notifications, each served on a thread of its own that owns the well-known
// names it is given and writes down every call. Its file manager answers ShowItems, or, as one
// that hangs, takes the call and never answers it (the caller's own time-out ends it).
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


namespace vardel::test {

class FakeDesktop {
 public:
  enum class FileManager { Answers, NeverAnswers };

  // address: the bus (DBUS_SESSION_BUS_ADDRESS form); names: the well-known names to own.
  FakeDesktop(const std::string& address, std::vector<std::string> names,
              FileManager file_manager = FileManager::Answers);
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // Connected, serving and owning every name.
  bool ok() const { return ok_; }
  // Every call so far, in order: the method's name, a space and its printed arguments.
  std::vector<std::string> calls();
  // Waits, at most timeout, until a call whose text begins with prefix has arrived.
  bool wait_call(const std::string& prefix, std::chrono::milliseconds timeout);

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer self_ptr);
  void serve(const std::string& address, const std::vector<std::string>& names, std::promise<bool>& ready);

  FileManager file_manager_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::string> calls_;
  std::vector<GDBusMethodInvocation*> held_;  // the serving thread only
};

}  // namespace vardel::test
