/*
 * Starts a private D-Bus session daemon, learns its address through a pipe and, if asked, runs
 * gnome-keyring on that bus. The steps depend on each other: the keyring needs the address, and
 * the wait for its bus name goes through has_owner(), which needs it too. ok_ becomes true only
 * after every step has worked; an early return leaves the reason in why_.
 */
#include "support/session_bus.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "support/process.h"
#include "support/x_display.h"

namespace vardel::test {

SessionBus::SessionBus(bool keyring) {
  int fds[2];
  if (pipe(fds) != 0) {
    why_ = "pipe failed";
    return;
  }
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
      std::map<std::string, std::string>{}, (dir_ / "dbus.log").string(), fds[1]);
  // The parent's copy of the write end must go, or the read below would not see end of file if the
  // daemon exits early.
  close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  // The address may arrive in pieces, so reading goes on until a newline. Each wait lasts at most
  // 10 seconds; a timeout, error or end of file leaves the line incomplete, which is then reported
  // as a failed start.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (line.find('\n') == std::string::npos) {
    why_ = "dbus-daemon did not start";
    return;
  }
  address_ = line.substr(0, line.find('\n'));
  if (keyring) {
    // The daemon reads the password that unlocks (and on first use creates) the login keyring
    // from its standard input.
    keyring_ = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "printf vardel-test | exec /usr/bin/gnome-keyring-daemon --foreground --unlock "
                                 "--components=secrets"},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address_},
                                           {"HOME", (dir_ / "keyring-home").string()},
                                           {"XDG_RUNTIME_DIR", dir_.path().string()},
                                           {"XDG_DATA_HOME", ""},
                                           {"XDG_CONFIG_HOME", ""},
                                           {"DISPLAY", ""}},
        (dir_ / "keyring.log").string());
    // A running process is not enough: clients can use the service only once it owns its name on
    // the bus.
    if (!eventually([&] { return has_owner("org.freedesktop.secrets"); }, std::chrono::seconds(15))) {
      why_ = "gnome-keyring-daemon did not take org.freedesktop.secrets";
      return;
    }
  }
  ok_ = true;
}

SessionBus::~SessionBus() {
  // The keyring stops first, while its bus is still there. Either pointer is null if the
  // constructor returned before creating it.
  for (auto* c : {keyring_.get(), daemon_.get()}) {
    if (!c) continue;
    c->signal(SIGTERM);
    c->wait_exit(std::chrono::seconds(3));
  }
}

bool SessionBus::has_owner(const std::string& name) const {
  auto r = run_process({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name},
                       "", {{"DBUS_SESSION_BUS_ADDRESS", address_}}, std::chrono::seconds(10));
  // gdbus prints the reply as "(true,)" or "(false,)". A call that fails counts as no owner, so
  // the constructor's wait simply tries again.
  return r.exit_code == 0 && r.out.find("true") != std::string::npos;
}

}  // namespace vardel::test
