#include "support/secret_stand_in.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/process.h"
#include "support/x_display.h"

namespace vardel::test {

namespace {

using namespace std::chrono_literals;

std::string stand_in_program() { return std::string(VARDEL_SOURCE_DIR) + "/tests/support/secret_service_stand_in.py"; }

}  // namespace

std::map<std::string, std::string> SecretStandIn::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "bus").string()}, {"GNOME_KEYRING_CONTROL", ""}};
}

SecretStandIn::SecretStandIn(const std::map<std::string, std::string>& items,
                             const std::map<std::string, double>& delays) {
  // A bus that starts nothing by itself: the Secret Service on it is the stand-in alone.
  std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << (dir_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  bus_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                                          "--nofork", "--nopidfile"},
                                 std::map<std::string, std::string>{}, (dir_ / "bus.log").string());
  if (!eventually([&] { return std::filesystem::exists(dir_ / "bus"); }, 15s)) {
    why_ = "dbus-daemon did not start";
    return;
  }
  std::vector<std::string> argv{"/usr/bin/python3", stand_in_program()};
  for (const auto& [account, token] : items) argv.insert(argv.end(), {"--item", account + "=" + token});
  // std::to_string writes six decimals, so a delay of 1.5 is passed as "1.500000" and -1 as
  // "-1.000000".
  for (const auto& [method, seconds] : delays) argv.insert(argv.end(), {"--delay", method + "=" + std::to_string(seconds)});
  stand_in_ = std::make_unique<Child>(argv, env(), (dir_ / "stand-in.log").string());
  if (!eventually([&] { return this->items().has_value(); }, 15s)) {
    why_ = "the stand-in did not take org.freedesktop.secrets: " + log();
    return;
  }
  ok_ = true;
}

SecretStandIn::~SecretStandIn() {
  stand_in_.reset();
  if (bus_) {
    bus_->signal(SIGTERM);
    bus_->wait_exit(5s);
  }
}

std::optional<std::map<std::string, std::string>> SecretStandIn::items() const {
  auto r = run_process({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/io/vardel/StandIn", "--method", "io.vardel.StandIn.Items"},
                       "", env(), 10s);
  // A failed call gives nothing, while an empty keyring gives an empty map; the constructor's wait
  // relies on that difference.
  if (r.exit_code != 0) return std::nullopt;
  // "({'account': 'token', ...},)"
  std::map<std::string, std::string> out;
  static const std::regex pair("'([^']*)': '([^']*)'");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), pair), end; it != end; ++it) out[(*it)[1]] = (*it)[2];
  return out;
}

bool SecretStandIn::called(const std::string& method) const {
  auto r = run_process({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/io/vardel/StandIn", "--method", "io.vardel.StandIn.Calls"},
                       "", env(), 10s);
  // The quotes make the whole name match, so "Get" is not found in 'GetSecrets'. A failed query
  // also reads as false.
  return r.exit_code == 0 && r.out.find("'" + method + "'") != std::string::npos;
}

// A log that was never written adds only its heading.
std::string SecretStandIn::log() const {
  std::string all;
  for (const char* name : {"bus.log", "stand-in.log"}) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    all += std::string("--- ") + name + "\n" + s.str();
  }
  return all;
}

}  // namespace vardel::test
