#pragma once
// The test's own libpulse connection to a sound server (PulseAudio, or pipewire-pulse): it loads
// and unloads modules, sets the default source, and keeps a listing of what the server holds,
// read again after every change the server reports, so that a test waits for the change it
// made (or the program made) to be there instead of waiting for a while.
//
// Threads: any; each call blocks for at most its limit. The libpulse loop runs on a thread of
// its own, which stops when the value goes away.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardel::test {

// What the server lists.
struct SoundServerListing {
  std::string server_name;  // "pulseaudio", "PulseAudio (on PipeWire 0.3.65)"
  std::string default_sink, default_source;
  std::vector<std::string> sources;
  // application.process.id of each record stream (source output) and playback stream (sink
  // input), in the server's order.
  std::vector<std::string> record_stream_pids, playback_stream_pids;
  // The index of the source each record stream reads, in the same order, and each source's
  // index beside its name.
  std::vector<std::uint32_t> record_stream_sources;
  std::vector<std::pair<std::uint32_t, std::string>> source_indexes;

  bool has_source(const std::string& name) const;
  // The names of the sources that record streams read, one per stream, in the server's order;
  // "#<index>" for a source not listed (PA_INVALID_INDEX while a stream is not linked yet).
  std::vector<std::string> recorded_sources() const;
  bool records(int pid) const;
  bool plays(int pid) const;
};

class SoundServerClient {
 public:
  // Connects to the server at the address ("unix:/path") within the limit: nothing, and the
  // reason in why, when it did not answer in time.
  static std::unique_ptr<SoundServerClient> connect(const std::string& address, std::chrono::milliseconds limit,
                                                    std::string& why);
  ~SoundServerClient();
  SoundServerClient(const SoundServerClient&) = delete;
  SoundServerClient& operator=(const SoundServerClient&) = delete;

  // The module's index, or the server's refusal as "pa error text" in why.
  std::optional<std::uint32_t> load_module(const std::string& name, const std::string& arguments, std::string& why,
                                           std::chrono::milliseconds limit = std::chrono::seconds(15));
  bool unload_module(std::uint32_t index, std::string& why, std::chrono::milliseconds limit = std::chrono::seconds(15));
  bool set_default_source(const std::string& name, std::string& why,
                          std::chrono::milliseconds limit = std::chrono::seconds(15));

  // Waits until the listing holds what pred asks; false when the time ran out or the server
  // went away. last() is the listing it saw last.
  bool wait_until(const std::function<bool(const SoundServerListing&)>& pred, std::chrono::milliseconds timeout);
  SoundServerListing last() const;

  struct Impl;

 private:
  explicit SoundServerClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardel::test
