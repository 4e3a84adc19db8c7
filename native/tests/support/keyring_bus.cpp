/*
 * Builds a D-Bus session bus in a temporary folder, with a login keyring prepared on disk but no
 * keyring left running. The constructor writes the bus configuration, service files and start
 * scripts, starts dbus-daemon, then runs a first keyring just long enough to store the tokens. The
 * next call to org.freedesktop.secrets makes the bus start a second one from the script, over the
 * same home folder. State is read by running gdbus against the bus's address, and the free
 * functions at the end work the password prompt with xdotool.
 */
#include "support/keyring_bus.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "auth/token_store.h"
#include "support/process.h"
#include "support/x_display.h"

namespace vardel::test {

namespace {

using namespace std::chrono_literals;

// The one owner process of a bus name, or 0.
pid_t owner_pid(const std::string& address, const std::string& name) {
  auto r = run_process({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name},
                       "", {{"DBUS_SESSION_BUS_ADDRESS", address}}, 10s);
  if (r.exit_code != 0) return 0;
  auto digits = r.out.find_first_of("0123456789");
  return digits == std::string::npos ? 0 : static_cast<pid_t>(std::stol(r.out.substr(digits)));
}

int count_paths(const std::string& text) {
  int n = 0;
  for (auto at = text.find("objectpath"); at != std::string::npos; at = text.find("objectpath", at + 1)) ++n;
  return n;
}

}  // namespace

std::string KeyringBus::address() const { return "unix:path=" + (dir_ / "bus").string(); }

std::map<std::string, std::string> KeyringBus::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address()}, {"GNOME_KEYRING_CONTROL", ""}};
}

void KeyringBus::write_file(const std::string& name, const std::string& text, bool executable) const {
  // The stream is a temporary that closes at the end of this statement, so a script is complete
  // before it is made executable and run.
  std::ofstream(dir_ / name) << text;
  if (executable) chmod((dir_ / name).c_str(), 0700);
}

KeyringBus::KeyringBus(KeyringBusOptions options) {
  const std::string home = (dir_ / "home").string(), runtime = (dir_ / "run").string();
  std::filesystem::create_directories(dir_ / "services");
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(dir_ / "run");
  // A runtime folder must be open to its owner alone by the XDG rules, whatever the umask left.
  chmod(runtime.c_str(), 0700);

  // Only the services of this folder can be started on this bus.
  write_file("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" + address() + R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" + (dir_ / "services").string() + R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  // The started programs get a bare environment: nothing of the test's session leaks in.
  const std::string base_env = "/usr/bin/env -i PATH=/usr/bin:/bin HOME=" + home + " XDG_RUNTIME_DIR=" + runtime +
                               " DBUS_SESSION_BUS_ADDRESS=" + address();
  // gnome-keyring reads the password that unlocks (and first makes) the login keyring from its
  // standard input.
  const std::string password = (dir_ / "password").string();
  // Written without a trailing newline, so the file holds exactly the characters of kPassword. The
  // keyring maker below reads it too.
  write_file("password", kPassword);
  const std::string keyring =
      "exec " + base_env + " /usr/bin/gnome-keyring-daemon --foreground --components=secrets " +
      (options.unlocked ? "--unlock <" + password : std::string("--start"));
  write_file("start-keyring.sh", "#!/bin/sh\n" + keyring + "\n", true);
  write_file("services/org.freedesktop.secrets.service",
             "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" + (dir_ / "start-keyring.sh").string() + "\n");
  if (options.prompter != KeyringPrompter::None) {
    std::string display =
        options.prompter == KeyringPrompter::OnDisplay ? " DISPLAY=" + options.display : std::string();
    write_file("start-prompter.sh",
               "#!/bin/sh\nexec " + base_env + display + " NO_AT_BRIDGE=1 /usr/libexec/gcr-prompter\n", true);
    for (const char* name : {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"})
      write_file(std::string("services/") + name + ".service", std::string("[D-BUS Service]\nName=") + name +
                                                                   "\nExec=" + (dir_ / "start-prompter.sh").string() +
                                                                   "\n");
  }

  // With --nofork the child is the bus itself, so the destructor's signal and wait reach the right
  // process.
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                               "--nopidfile"},
      std::map<std::string, std::string>{}, (dir_ / "bus.log").string());
  // The bus owns this name itself, so the check turns true as soon as the daemon answers calls at
  // all.
  if (!eventually([&] { return has_owner("org.freedesktop.DBus"); }, 15s)) {
    why_ = "dbus-daemon did not start";
    return;
  }

  // The login keyring, made by a keyring started with its password, then stopped.
  {
    // HOME and XDG_RUNTIME_DIR match those in start-keyring.sh, and the empty XDG_DATA_HOME falls
    // back to a folder under HOME, so the keyring started later finds the files made here.
    Child maker({"/bin/sh", "-c", "exec /usr/bin/gnome-keyring-daemon --unlock --foreground --components=secrets <" +
                                      password},
                {{"DBUS_SESSION_BUS_ADDRESS", address()},
                 {"HOME", home},
                 {"XDG_RUNTIME_DIR", runtime},
                 {"XDG_DATA_HOME", ""},
                 {"XDG_CONFIG_HOME", ""},
                 {"DISPLAY", ""},
                 {"GNOME_KEYRING_CONTROL", ""}},
                (dir_ / "keyring-maker.log").string());
    // Storing must wait for this: while the name has no owner, the first secret-tool call would
    // make the bus start a keyring from start-keyring.sh instead of reaching the maker.
    if (!eventually([&] { return has_owner("org.freedesktop.secrets"); }, 15s)) {
      why_ = "gnome-keyring-daemon did not take org.freedesktop.secrets";
      return;
    }
    // Always one item, so that the login keyring is written to disk.
    auto items = options.tokens;
    items.emplace("keyring-bus-marker", "marker");
    for (const auto& [account, token] : items) {
      // secret-tool reads the secret from its standard input, which keeps the token off the
      // command line. The two attributes are the ones token_items() searches by.
      auto r = run_process({"/usr/bin/secret-tool", "store", "--label=" + account, "service", kTokenService,
                            "account", account},
                           token, env(), 20s);
      if (r.exit_code != 0) {
        why_ = "secret-tool store failed: " + r.err;
        return;
      }
    }
    maker.signal(SIGTERM);
    // Both the exit and the release of the name are awaited. A client that came while the maker
    // still owned the name would reach its unlocked keyring, not a newly started one.
    if (!maker.wait_exit(10s) || !eventually([&] { return !has_owner("org.freedesktop.secrets"); }, 10s)) {
      why_ = "the keyring that made the login keyring did not stop";
      return;
    }
  }
  // Reached only when every step worked; each early return above leaves ok_ false and the reason
  // in why_.
  ok_ = true;
}

void KeyringBus::stop_started_services() {
  // Started by the bus, not by the test: found through it, by process id.
  for (const char* name : {"org.freedesktop.secrets", "org.gnome.keyring.SystemPrompter"}) {
    if (!has_owner(name)) continue;
    pid_t pid = owner_pid(address(), name);
    if (pid > 0) ::kill(pid, SIGTERM);
  }
}

KeyringBus::~KeyringBus() {
  if (daemon_) {
    stop_started_services();
    // Members are destroyed in reverse order, so daemon_ goes before dir_, the folder with its
    // socket and log.
    daemon_->signal(SIGTERM);
    daemon_->wait_exit(5s);
  }
}

// Asks the bus, not the named service, so the check does not start an activatable service as a
// call to it would. A failed or timed-out call also reads as false.
bool KeyringBus::has_owner(const std::string& name) const {
  auto r = run_process({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name},
                       "", {{"DBUS_SESSION_BUS_ADDRESS", address()}}, 10s);
  return r.exit_code == 0 && r.out.find("true") != std::string::npos;
}

// The search is a call to the service itself, so it starts the keyring if none is running. {-1,
// -1} means that the call failed or its reply could not be split, unlike {0, 0}, which means no
// match.
std::pair<int, int> KeyringBus::token_items(const std::string& account) const {
  auto r = run_process({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
                        "{'service': '" + std::string(kTokenService) + "', 'account': '" + account + "'}"},
                       "", {{"DBUS_SESSION_BUS_ADDRESS", address()}}, 10s);
  if (r.exit_code != 0) return {-1, -1};
  // "([objectpath '…', …], @ao [])": the unlocked items, then the locked ones.
  auto split = r.out.find("], ");
  if (split == std::string::npos) return {-1, -1};
  // An empty list prints as "@ao []" and adds nothing: "(@ao [], [objectpath '/x'])" splits after
  // "(@ao [" and gives {0, 1}, one locked item.
  return {count_paths(r.out.substr(0, split)), count_paths(r.out.substr(split))};
}

std::string KeyringBus::log() const {
  std::string all;
  for (const char* name : {"bus.log", "keyring-maker.log"}) {
    // A log that was never made, such as the maker's when the bus did not start, leaves just its
    // heading.
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    all += std::string("--- ") + name + "\n" + s.str();
  }
  return all;
}

namespace {

// xdotool looks for this in window titles. The prompter starts under "env -i" with no locale set,
// so its title stays untranslated.
constexpr const char* kPromptTitle = "Unlock Login Keyring";

// The id of the first visible match, or an empty string when there is none. It looks once; waiting
// is left to the caller.
std::string prompt_window(const std::string& display) {
  auto r = run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", kPromptTitle}, "",
                       {{"DISPLAY", display}}, 10s);
  auto lines = lines_of(r.out);
  return lines.empty() ? std::string() : lines.front();
}

}  // namespace

bool keyring_prompt_shown(const std::string& display) { return !prompt_window(display).empty(); }

bool answer_keyring_prompt(const std::string& display, const std::string& password) {
  std::string window;
  // The lambda stores the id it found, so the steps below use the very window that ended the wait.
  if (!eventually([&] { return !(window = prompt_window(display)).empty(); }, 30s)) return false;
  const std::map<std::string, std::string> env{{"DISPLAY", display}};
  // --sync waits until the window has the focus, since the typed keys go to whichever window holds
  // it. True means that the keys were sent, not that the keyring accepted the password.
  return run_process({"/usr/bin/xdotool", "windowfocus", "--sync", window}, "", env, 10s).exit_code == 0 &&
         run_process({"/usr/bin/xdotool", "type", "--delay", "20", password}, "", env, 20s).exit_code == 0 &&
         run_process({"/usr/bin/xdotool", "key", "Return"}, "", env, 10s).exit_code == 0;
}

}  // namespace vardel::test
