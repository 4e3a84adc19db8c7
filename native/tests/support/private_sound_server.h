#pragma once
// A sound server of one test alone, PulseAudio or PipeWire (pipewire with wireplumber and
// pipewire-pulse), which the program under test and its FFmpeg reach through PULSE_SERVER while
// the value lives. Each has its own runtime, configuration and state folders, no D-Bus session
// and no systemd; its processes are killed and reaped when the value goes away.
//
// A test names the sources it wants through the add_ helpers and gets the same sources on either
// server: the modules differ (PulseAudio has module-null-source and module-sine-source,
// pipewire-pulse neither), the names, descriptions and what they send do not. Each helper
// returns once the server lists what it added; why() tells what failed.
//
// Ready means: the server answers on its socket and has chosen a default sink (on PipeWire,
// that wireplumber runs and links streams).
//
// Threads: one test thread at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/sound_server_client.h"
#include "support/temp_dir.h"
#include "support/tone_feed.h"

namespace vardel::test {

enum class SoundServerKind { PulseAudio, PipeWire };
inline constexpr SoundServerKind kSoundServerKinds[] = {SoundServerKind::PulseAudio, SoundServerKind::PipeWire};

std::string sound_server_name(SoundServerKind kind);  // "PulseAudio", "PipeWire"
inline void PrintTo(SoundServerKind kind, std::ostream* os) { *os << sound_server_name(kind); }

// What of the server is not installed here ("PipeWire is not installed: no /usr/bin/wireplumber"),
// or nothing when it can run.
std::optional<std::string> sound_server_missing(SoundServerKind kind);

class PrivateSoundServer {
 public:
  explicit PrivateSoundServer(SoundServerKind kind, std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  SoundServerKind kind() const { return kind_; }
  bool ready() const { return client_ != nullptr; }
  // How long the start took until ready.
  std::chrono::milliseconds start_time() const { return start_time_; }
  // What failed last, with the servers' output.
  std::string why() const;
  // "unix:/path": PULSE_SERVER's value while the value lives.
  const std::string& address() const { return address_; }

  // A microphone that sends silence in blocks of a few milliseconds, as a real one does.
  bool add_silent_source(const std::string& name, const std::string& description);
  // A microphone that sends a loud sine tone.
  bool add_tone_source(const std::string& name, const std::string& description, double frequency_hz = 440);
  // A microphone that is there and nobody feeds: PulseAudio sends nothing from it (a stream
  // reading it waits for ever), PipeWire sends silence (its graph runs every source all the same).
  bool add_unfed_source(const std::string& name);
  // Speakers (a null sink) that play a loud sine tone, so that their monitor source carries it.
  bool add_speakers_playing_tone(const std::string& sink_name, double frequency_hz = 440);
  bool set_default_source(const std::string& name);
  // Unloads what made the source (an unplugged microphone); returns once it is no longer listed.
  bool remove_source(const std::string& name);

  // Waits until the server's listing holds what pred asks (a record stream of a process, say).
  bool wait_until(const std::function<bool(const SoundServerListing&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The server dies at once (SIGKILL to all its processes, reaped), as in a crash.
  bool kill();

 private:
  bool start_pulseaudio(std::chrono::steady_clock::time_point deadline);
  bool start_pipewire(std::chrono::steady_clock::time_point deadline);
  bool connect(std::chrono::steady_clock::time_point deadline);
  // Loads a module and waits until the server lists the source it makes.
  bool load_source_module(const std::string& source, const std::string& module, const std::string& arguments);
  bool feed_tone(const std::string& source, const std::filesystem::path& fifo, double frequency_hz);
  bool fail(const std::string& why);

  SoundServerKind kind_;
  TempDir dir_;
  std::string address_;
  std::map<std::string, std::string> env_;       // of the server's processes
  std::vector<std::unique_ptr<Child>> servers_;  // in start order; killed in the reverse one
  std::vector<std::string> logs_;                // their output files
  std::unique_ptr<SoundServerClient> client_;
  std::map<std::string, std::uint32_t> modules_;  // source name -> the module that made it
  std::map<std::string, std::unique_ptr<ToneFeed>> feeds_;
  std::vector<std::unique_ptr<Child>> players_;
  std::chrono::milliseconds start_time_{0};
  std::optional<std::string> old_pulse_server_;
  std::string why_;
};

}  // namespace vardel::test
