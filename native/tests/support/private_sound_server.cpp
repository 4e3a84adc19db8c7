#include "support/private_sound_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace vardel::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string sound_server_name(SoundServerKind kind) {
  return kind == SoundServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

std::optional<std::string> sound_server_missing(SoundServerKind kind) {
  const std::vector<std::string> programs =
      kind == SoundServerKind::PipeWire
          ? std::vector<std::string>{"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse"}
          : std::vector<std::string>{"/usr/bin/pulseaudio"};
  for (const auto& p : programs)
    if (access(p.c_str(), X_OK) != 0) return sound_server_name(kind) + " is not installed: no " + p;
  return std::nullopt;
}

namespace {

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// A module argument's value, quoted for both servers' parsers.
std::string quoted(const std::string& value, char quote = '\'') {
  std::string out(1, quote);
  for (char c : value) {
    if (c == quote || c == '\\') out += '\\';
    out += c;
  }
  return out + quote;
}

// A device description as a property list the server's modules take ("sink_properties=...").
std::string description_property(const std::string& key, const std::string& description) {
  return key + "=" + quoted("device.description=" + quoted(description, '"'));
}

// Waits until the file is in the folder, woken by the folder's changes; false when the time ran
// out or the server ended first.
bool wait_for_file(const fs::path& dir, const std::string& name, Child& server, Clock::time_point deadline) {
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server.pid(), 0));
  bool found = false;
  if (watch >= 0 && inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {
    for (;;) {
      // Looked at after the watch is set, so a file made before it is not missed.
      if (fs::exists(dir / name)) {
        found = true;
        break;
      }
      const int wait_ms = static_cast<int>(left(deadline).count());
      if (wait_ms == 0) break;
      pollfd p[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
      const int r = poll(p, pidfd >= 0 ? 2 : 1, wait_ms);
      if (r < 0 && errno != EINTR) break;
      if (pidfd >= 0 && p[1].revents) break;  // the server ended
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }
  if (watch >= 0) close(watch);
  if (pidfd >= 0) close(pidfd);
  return found;
}

std::string tail_of(const std::string& path, std::size_t bytes = 3000) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

// The tests' wireplumber: as a desktop session runs it (defaults, stream targets, the linking
// policy), without the machine's devices (ALSA, V4L2, cameras, Bluetooth), which a test must
// not take, and without the Flatpak portal, whose plugin fails without a session bus and takes
// wireplumber down with it.
constexpr const char* kWireplumberMain = R"(default_access.properties["enable-flatpak-portal"] = false
load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("intended-roles.lua")
load_script("suspend-node.lua")
)";

}  // namespace

PrivateSoundServer::PrivateSoundServer(SoundServerKind kind, std::chrono::milliseconds limit) : kind_(kind) {
  const auto began = Clock::now();
  const auto deadline = began + limit;
  const fs::path run = dir_ / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  address_ = "unix:" + (run / "native").string();
  // Nothing of the test's own session: its bus (where a second server could not take the
  // server's name), its display, its sound server and configuration.
  env_ = {{"HOME", dir_.path().string()},
          {"XDG_RUNTIME_DIR", run.string()},
          {"XDG_CONFIG_HOME", (dir_ / "config").string()},
          {"XDG_STATE_HOME", (dir_ / "state").string()},
          {"XDG_DATA_HOME", (dir_ / "data").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"PULSE_SERVER", ""},
          {"PULSE_RUNTIME_PATH", ""},
          {"PIPEWIRE_REMOTE", ""},
          {"PIPEWIRE_CONFIG_DIR", ""}};
  if (auto missing = sound_server_missing(kind)) fail(*missing);
  else if (kind == SoundServerKind::PipeWire ? start_pipewire(deadline) : start_pulseaudio(deadline)) connect(deadline);
  start_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  // In the test's report, for the start-up benchmark.
  if (ready() && ::testing::UnitTest::GetInstance()->current_test_info())
    ::testing::Test::RecordProperty("sound_server_start_ms", static_cast<int>(start_time_.count()));
  if (const char* old = getenv("PULSE_SERVER")) old_pulse_server_ = old;
  setenv("PULSE_SERVER", address_.c_str(), 1);
}

PrivateSoundServer::~PrivateSoundServer() {
  if (old_pulse_server_) setenv("PULSE_SERVER", old_pulse_server_->c_str(), 1);
  else unsetenv("PULSE_SERVER");
  client_.reset();
  players_.clear();
  feeds_.clear();
  while (!servers_.empty()) servers_.pop_back();
}

bool PrivateSoundServer::fail(const std::string& why) {
  why_ = why;
  return false;
}

std::string PrivateSoundServer::why() const {
  std::string out = sound_server_name(kind_) + ": " + why_;
  for (const auto& log : logs_) out += "\n--- " + log + ":\n" + tail_of(log);
  return out;
}

bool PrivateSoundServer::start_pulseaudio(Clock::time_point deadline) {
  const fs::path run = dir_ / "run";
  // module-always-sink keeps a null sink ("auto_null") while no other sink is there, as
  // pipewire-pulse does.
  std::ofstream(dir_ / "default.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                     << (run / "native").string() << "\nload-module module-always-sink\n";
  logs_.push_back((dir_ / "pulseaudio.log").string());
  servers_.push_back(std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--disallow-exit", "-F", (dir_ / "default.pa").string()},
      env_, logs_.back()));
  if (!servers_.back()->started()) return fail("pulseaudio could not be started");
  if (!wait_for_file(run, "native", *servers_.back(), deadline)) return fail("pulseaudio made no socket");
  return true;
}

bool PrivateSoundServer::start_pipewire(Clock::time_point deadline) {
  const fs::path run = dir_ / "run";
  // The stock configuration of all three, but for wireplumber's list of what to enable.
  fs::create_directories(dir_ / "config/wireplumber/main.lua.d");
  fs::create_directories(dir_ / "config/wireplumber/bluetooth.lua.d");
  std::ofstream(dir_ / "config/wireplumber/main.lua.d/90-enable-all.lua") << kWireplumberMain;
  std::ofstream(dir_ / "config/wireplumber/bluetooth.lua.d/90-enable-all.lua") << "-- no Bluetooth\n";
  env_["PIPEWIRE_RUNTIME_DIR"] = run.string();
  // pipewire-pulse's socket straight in the runtime folder ("native"), beside pipewire's.
  env_["PULSE_RUNTIME_PATH"] = run.string();

  auto start = [&](const std::string& program) {
    logs_.push_back((dir_ / (program + ".log")).string());
    servers_.push_back(std::make_unique<Child>(std::vector<std::string>{"/usr/bin/" + program}, env_, logs_.back()));
    return servers_.back()->started();
  };
  // wireplumber and pipewire-pulse end at once when pipewire does not answer: they start once
  // it listens.
  if (!start("pipewire")) return fail("pipewire could not be started");
  if (!wait_for_file(run, "pipewire-0", *servers_.back(), deadline)) return fail("pipewire made no socket");
  if (!start("wireplumber")) return fail("wireplumber could not be started");
  if (!start("pipewire-pulse")) return fail("pipewire-pulse could not be started");
  if (!wait_for_file(run, "native", *servers_.back(), deadline)) return fail("pipewire-pulse made no socket");
  return true;
}

bool PrivateSoundServer::connect(Clock::time_point deadline) {
  std::string why;
  auto client = SoundServerClient::connect(address_, left(deadline), why);
  if (!client) return fail("no answer on " + address_ + ": " + why);
  // A default sink is chosen by the server (PulseAudio) or by wireplumber, which also links the
  // streams: until then a record stream would wait unlinked.
  auto chosen = [](const SoundServerListing& l) { return !l.default_sink.empty() && l.default_sink[0] != '@'; };
  if (!client->wait_until(chosen, left(deadline)))
    return fail("no default sink was chosen (is the session manager running?); default sink \"" +
                client->last().default_sink + "\"");
  // Not some other server that answers at that address.
  const std::string name = client->last().server_name;
  if ((name.find("PipeWire") != std::string::npos) != (kind_ == SoundServerKind::PipeWire))
    return fail("the server at " + address_ + " is \"" + name + "\"");
  client_ = std::move(client);
  return true;
}

bool PrivateSoundServer::wait_until(const std::function<bool(const SoundServerListing&)>& pred,
                                    std::chrono::milliseconds timeout) {
  if (!client_) return fail("the server is not running");
  if (client_->wait_until(pred, timeout)) return true;
  return fail("the server's listing did not come to what was expected within " + std::to_string(timeout.count()) +
              " ms");
}

bool PrivateSoundServer::load_source_module(const std::string& source, const std::string& module,
                                            const std::string& arguments) {
  if (!client_) return fail("the server is not running");
  std::string why;
  auto index = client_->load_module(module, arguments, why);
  if (!index) return fail(why);
  modules_[source] = *index;
  if (!wait_until([&](const SoundServerListing& l) { return l.has_source(source); }))
    return fail("the server does not list " + source + " after load-module " + module);
  return true;
}

bool PrivateSoundServer::add_silent_source(const std::string& name, const std::string& description) {
  if (kind_ == SoundServerKind::PulseAudio)
    return load_source_module(name, "module-null-source",
                              "source_name=" + name + " description=" + quoted(description) + " max_latency_msec=10");
  // pipewire-pulse has no null source: a null sink made a source instead.
  return load_source_module(name, "module-null-sink",
                            "sink_name=" + name + " media.class=Audio/Source/Virtual " +
                                description_property("sink_properties", description));
}

bool PrivateSoundServer::feed_tone(const std::string& source, const fs::path& fifo, double frequency_hz) {
  // The server made the pipe and holds it open for reading.
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + fifo.string() + " for writing: " + std::strerror(errno));
  feeds_[source] = std::make_unique<ToneFeed>(fd, frequency_hz, true);
  return true;
}

bool PrivateSoundServer::add_tone_source(const std::string& name, const std::string& description,
                                         double frequency_hz) {
  const fs::path fifo = dir_ / (name + ".fifo");
  return load_source_module(name, "module-pipe-source",
                            "source_name=" + name + " file=" + fifo.string() + " format=s16le rate=" +
                                std::to_string(kToneRate) + " channels=1 " +
                                description_property("source_properties", description)) &&
         feed_tone(name, fifo, frequency_hz);
}

bool PrivateSoundServer::add_unfed_source(const std::string& name) {
  return load_source_module(name, "module-pipe-source",
                            "source_name=" + name + " file=" + (dir_ / (name + ".fifo")).string());
}

bool PrivateSoundServer::add_speakers_playing_tone(const std::string& sink_name, double frequency_hz) {
  if (!load_source_module(sink_name + ".monitor", "module-null-sink", "sink_name=" + sink_name)) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe2: ") + std::strerror(errno));
  logs_.push_back((dir_ / (sink_name + "-player.log")).string());
  players_.push_back(std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/pacat", "--playback", "--device=" + sink_name, "--format=s16le",
                               "--rate=" + std::to_string(kToneRate), "--channels=1", "--raw",
                               "--client-name=vardel-test-speakers", "/dev/fd/3"},
      std::map<std::string, std::string>{{"PULSE_SERVER", address_}}, logs_.back(), fds[0]));
  close(fds[0]);
  feeds_[sink_name + ".monitor"] = std::make_unique<ToneFeed>(fds[1], frequency_hz, false);
  const int pid = players_.back()->pid();
  if (!players_.back()->started()) return fail("pacat could not be started");
  return wait_until([&](const SoundServerListing& l) { return l.plays(pid); });
}

bool PrivateSoundServer::set_default_source(const std::string& name) {
  if (!client_) return fail("the server is not running");
  std::string why;
  if (!client_->set_default_source(name, why)) return fail(why);
  // On PipeWire, wireplumber makes the choice the default: told by the server's change event.
  return wait_until([&](const SoundServerListing& l) { return l.default_source == name; });
}

bool PrivateSoundServer::remove_source(const std::string& name) {
  if (!client_) return fail("the server is not running");
  auto module = modules_.find(name);
  if (module == modules_.end()) return fail(name + " was not added by the test");
  std::string why;
  if (!client_->unload_module(module->second, why)) return fail(why);
  modules_.erase(module);
  if (!wait_until([&](const SoundServerListing& l) { return !l.has_source(name); }))
    return fail("the server still lists " + name + " after its module was unloaded");
  feeds_.erase(name);
  return true;
}

bool PrivateSoundServer::kill() {
  for (const auto& server : servers_) server->signal(SIGKILL);
  bool reaped = true;
  for (const auto& server : servers_) reaped = server->wait_exit(10s).has_value() && reaped;
  if (!reaped) return fail("a server process did not end within 10 s of SIGKILL");
  return true;
}

}  // namespace vardel::test
