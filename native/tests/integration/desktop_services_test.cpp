// The notification and the file manager's reveal, against a fake notification server and a fake
// FileManager1 on a private D-Bus session bus of the test's own, and a real notification server
// (dunst) on such a bus; without a file manager, against a stand-in application for folders in
// private XDG folders. Each test owns its bus and its XDG folders (GIO reads them once), so each
// runs in a process of its own (as CTest runs them).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "framework/linux/desktop_services.h"
#include "support/child_process.h"
#include "support/fake_desktop.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

using namespace vardel;
using test::FakeDesktop;
using namespace std::chrono_literals;

namespace {

// A dbus-daemon of the test's own, without service activation (nothing installed on the
// machine starts on demand); its address becomes the session bus of this process.
class PrivateBus {
 public:
  PrivateBus() {
    // The system's session configuration without its service folders.
    const std::string config = (dir_ / "session.conf").string();
    {
      std::ifstream in("/usr/share/dbus-1/session.conf");
      std::ofstream out(config);
      for (std::string line; std::getline(in, line);)
        if (line.find("servicedir") == std::string::npos) out << line << "\n";
    }
    const std::string command = "dbus-daemon --config-file=" + config + " --fork --print-address=1 --print-pid=1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return;
    char line[512];
    if (fgets(line, sizeof line, p)) address_ = std::string(line, strcspn(line, "\n"));
    if (fgets(line, sizeof line, p)) pid_ = std::atoi(line);
    pclose(p);
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  bool up() const { return !address_.empty() && pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  test::TempDir dir_;
  std::string address_;
  int pid_ = -1;
};

// The desktop's applications and their defaults, in folders of the test's own: none at all, or a
// stand-in default application for folders that writes the path it was given to a file. Set
// before GIO first reads them.
class FolderApplications {
 public:
  explicit FolderApplications(bool with_handler) {
    for (const char* d : {"data/applications", "config", "none"}) std::filesystem::create_directories(dir_ / d);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "none").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_ / "none").c_str(), 1);
    if (!with_handler) return;
    const auto script = dir_ / "open-folder";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened_.string() << ".tmp' && mv '"
                          << opened_.string() << ".tmp' '" << opened_.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(dir_ / "data/applications/vardel-test-folders.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folders\nExec=" << script.string()
        << " %f\nMimeType=inode/directory;\nNoDisplay=true\n";
    std::ofstream(dir_ / "config/mimeapps.list") << "[Default Applications]\ninode/directory=vardel-test-folders.desktop\n";
  }
  // What the stand-in was asked to open, once it ran.
  std::optional<std::string> opened(std::chrono::milliseconds wait) const {
    if (!test::eventually([&] { return std::filesystem::exists(opened_); }, wait, std::chrono::milliseconds(20)))
      return std::nullopt;
    std::ifstream in(opened_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  test::TempDir dir_;
  std::filesystem::path opened_ = dir_ / "opened";
};

// A main context of the test's own, as the window's loop: the reveal runs through it.
class Loop {
 public:
  Loop() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  ~Loop() {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  // Turns the loop until done holds, at most timeout; false when the time ran out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    bool late = false;
    GSource* limit = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        limit,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(limit, ctx_);
    while (!done() && !late) g_main_context_iteration(ctx_, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);
    return done();
  }
  GMainContext* context() const { return ctx_; }

 private:
  GMainContext* ctx_;
};

// A reveal from start to end, with the loop turning meanwhile.
Result<void> reveal(Loop& loop, const std::filesystem::path& file) {
  std::optional<Result<void>> result;
  linux_desktop::reveal_in_file_manager(file, nullptr, [&](Result<void> r) { result = std::move(r); });
  if (!loop.run_until([&] { return result.has_value(); })) return framework_error("the reveal did not end");
  return *result;
}

}  // namespace

TEST(DesktopServices, RevealAsksTheFileManagerToShowTheCanonicalFile) {
  FolderApplications none(false);
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  test::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::ofstream(dir / "vardel-1.webm") << "x";
  Loop loop;
  {
    // Without a file manager on the bus and without an application for folders the reveal
    // fails, naming the folder it could not open.
    auto r = reveal(loop, dir / "vardel-1.webm");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("cannot open the folder " + std::filesystem::canonical(dir.path()).string() + ": "),
              std::string::npos)
        << r.error().message;
  }
  FakeDesktop fake(bus.address(), {"org.freedesktop.FileManager1"});
  ASSERT_TRUE(fake.ok());
  auto r = reveal(loop, dir.path() / "a" / ".." / "vardel-1.webm");
  ASSERT_TRUE(r.ok()) << display(r.error());
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto canonical = std::filesystem::canonical(dir / "vardel-1.webm");
  EXPECT_EQ(calls[0], "ShowItems (['file://" + canonical.string() + "'], '')");
  EXPECT_FALSE(reveal(loop, dir / "missing.webm").ok());
  EXPECT_EQ(fake.calls().size(), 1u);
}

// Without a file manager on the bus, the folder that holds the file opens in the desktop's
// default application for folders.
TEST(DesktopServices, RevealOpensTheFolderWhereNoFileManagerAnswers) {
  FolderApplications apps(true);
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  test::TempDir dir;
  std::filesystem::create_directories(dir / "recordings" / "a");
  std::ofstream(dir / "recordings" / "vardel-1.webm") << "x";
  Loop loop;
  auto r = reveal(loop, dir / "recordings" / "a" / ".." / "vardel-1.webm");
  ASSERT_TRUE(r.ok()) << display(r.error());
  auto opened = apps.opened(std::chrono::seconds(20));
  ASSERT_TRUE(opened) << "the application for folders did not run";
  EXPECT_EQ(*opened, std::filesystem::canonical(dir / "recordings").string());
}

// A program owns the file manager's name and never answers: the loop that asked goes on turning
// meanwhile (its own sources run while the call waits), and once the bus gives up on the call
// the folder opens in the application for folders.
TEST(DesktopServices, AFileManagerThatNeverAnswersHoldsNothingAndTheFolderOpensAfterAll) {
  FolderApplications apps(true);
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  FakeDesktop hung(bus.address(), {"org.freedesktop.FileManager1"}, FakeDesktop::FileManager::NeverAnswers);
  ASSERT_TRUE(hung.ok());
  test::TempDir dir;
  std::filesystem::create_directories(dir / "recordings");
  std::ofstream(dir / "recordings" / "vardel-1.webm") << "x";

  Loop loop;
  std::optional<Result<void>> result;
  linux_desktop::reveal_in_file_manager(dir / "recordings" / "vardel-1.webm", nullptr,
                                        [&](Result<void> r) { result = std::move(r); });
  ASSERT_TRUE(loop.run_until([&] { return !hung.calls().empty(); })) << "ShowItems never arrived";
  // The call waits for its answer; a source of the loop's own runs meanwhile, twice over.
  int turns = 0;
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer n) -> gboolean { return ++*static_cast<int*>(n) < 2 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
      &turns, nullptr);
  g_source_attach(idle, loop.context());
  g_source_unref(idle);
  ASSERT_TRUE(loop.run_until([&] { return turns == 2 || result.has_value(); }));
  EXPECT_EQ(turns, 2);
  EXPECT_FALSE(result.has_value()) << "the reveal ended before the loop could turn";

  ASSERT_TRUE(loop.run_until([&] { return result.has_value(); }));
  ASSERT_TRUE(result->ok()) << display(result->error());
  auto opened = apps.opened(20s);
  ASSERT_TRUE(opened) << "the application for folders did not run";
  EXPECT_EQ(*opened, std::filesystem::canonical(dir / "recordings").string());
  EXPECT_EQ(hung.calls().size(), 1u);
}

// The server shows the program's icon: the application icon and the desktop-entry hint name the
// program's entry, whose icon has that name too.
TEST(DesktopServices, TheNotificationCarriesTitleBodyIconAndDesktopEntry) {
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  {
    FakeDesktop fake(bus.address(), {"org.freedesktop.Notifications"});
    ASSERT_TRUE(fake.ok());
    auto r = linux_desktop::show_notification("Vardel Recorder", "io.vardel.recorder", "Recording uploaded",
                                              "Your recording is in Vardel.");
    ASSERT_TRUE(r.ok()) << display(r.error());
    std::vector<std::string> notes;
    for (const auto& c : fake.calls())
      if (c.starts_with("Notify ")) notes.push_back(c);
    ASSERT_EQ(notes.size(), 1u) << testing::PrintToString(fake.calls());
    EXPECT_TRUE(notes[0].starts_with(
        "Notify ('Vardel Recorder', 0, 'io.vardel.recorder', 'Recording uploaded', 'Your recording is in Vardel.', "))
        << notes[0];
    EXPECT_NE(notes[0].find("'desktop-entry': <'io.vardel.recorder'>"), std::string::npos) << notes[0];
  }
  // The server is gone: the notification fails as a value.
  EXPECT_FALSE(linux_desktop::show_notification("Vardel Recorder", "io.vardel.recorder", "Recording uploaded",
                                                "Your recording is in Vardel.")
                   .ok());
}

TEST(DesktopServices, ARealNotificationServerShowsIt) {
  if (access("/usr/bin/dunst", X_OK) != 0 || !getenv("DISPLAY")) GTEST_SKIP() << "no dunst or no X display";
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  test::ChildProcess dunst({"/usr/bin/dunst", "-print"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  // The server takes its name on the bus once it has started.
  bool owned = false;
  for (int i = 0; i < 100 && !owned; ++i) {
    auto r = test::run_process({"/usr/bin/gdbus", "call", "--address", bus.address(), "--dest", "org.freedesktop.DBus",
                                "--object-path", "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"},
                               "");
    owned = r.out.find("true") != std::string::npos;
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(owned) << dunst.err();
  auto shown = linux_desktop::show_notification("Vardel Recorder", "io.vardel.recorder", "Recording uploaded",
                                                "Your recording is in Vardel.");
  ASSERT_TRUE(shown.ok()) << display(shown.error()) << dunst.err();
  auto summary = dunst.wait_line([](const std::string& l) { return l.find("Recording uploaded") != std::string::npos; },
                                 std::chrono::seconds(10));
  ASSERT_TRUE(summary) << testing::PrintToString(dunst.lines()) << dunst.err();
  EXPECT_TRUE(dunst.wait_line([](const std::string& l) { return l.find("Your recording is in Vardel.") != std::string::npos; },
                              std::chrono::seconds(5)));
}
