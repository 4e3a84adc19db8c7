#pragma once
// DevService: the project's scriptable HTTP test service on loopback. It stands in for the
// backend API, the upload gateway and the web application in tests and in development runs.
// It is test infrastructure, not part of the program.
//
// Routing: a route is a method and a path pattern of "/"-separated segments where "*" matches
// any one segment ("/api/recording/sessions/*/stop"); the segments a "*" matched reach the
// handler percent-decoded in Call::captures. The query is not part of the match.
//
// Per route, in this order of precedence:
//   1. scripted replies: a queue, one entry consumed per request (script(), times = how many
//      requests the entry answers; kForever keeps it until clear_scripts());
//   2. the default handler (route());
//   3. otherwise 404 {"code":"not_found"}.
// A Reply can be delayed, can trickle its body in pieces, can hang (no reply until
// release_hangs() or stop()), can hang
// after its headers and half of its body (hang_body), or can drop the connection there
// (cut_body).
//
// Log: every request except the control routes (paths under "/_dev/") is logged when it
// arrives: method, raw target, headers, the body's size and SHA-256, time. The body itself is
// kept for a body of at most kLoggedBody bytes (an API request's, a small part's), and only for
// the latest ones, kLoggedBodies bytes of them in all; larger parts' bytes are not kept.
// in_flight() counts requests whose reply has not been handed to the server yet.
//
// Threads: every method may be called from any thread; handlers run on the server's worker
// threads, never with the service's lock held. One DevService may listen on several ports
// (backend, gateway and web application); all of them share one routing table and log.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium/crypto_hash_sha256.h>

namespace vardel::devservice {

using Json = nlohmann::ordered_json;
struct ConnectionLimits;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kLoggedBody = 1u << 20;
inline constexpr std::size_t kLoggedBodies = 16u << 20;

struct Call {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // the raw path without the query
  Headers headers;
  std::string body;  // whole for a handler; in the log, empty where it is not kept
  std::uint64_t body_bytes = 0;
  std::string body_sha256;  // hex; empty for no body
  std::chrono::system_clock::time_point at;
  std::vector<std::string> captures;  // what each "*" of the route matched, decoded
  std::size_t in_flight = 0;          // requests in flight when this one arrived, itself included

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
  std::optional<std::string> query(const std::string& name) const;   // decoded
  Json body_json() const;  // null when the body is not JSON or nests deeper than 64
  Json to_json() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;
  std::chrono::milliseconds delay{0};
  bool hang = false;
  bool hang_body = false;
  bool cut_body = false;  // sends the headers and half of the body, then drops the connection
  // The body in pieces of this many bytes, each sent on its own (0: all at once).
  std::size_t piece_bytes = 0;
  // After each piece, wait for release_hangs() before the next one.
  bool gate_pieces = false;
  // After each piece, wait this long before the next one (a server that trickles).
  std::chrono::milliseconds piece_interval{0};
  // No Content-Length: the body goes out with chunked transfer encoding.
  bool unsized = false;
  // Announces a body of this many zero bytes instead of `body`, made as it is sent.
  std::uint64_t zero_bytes = 0;
  // Closes the connection once this many bytes of the announced body went out (0: never).
  std::size_t close_after_bytes = 0;
  // The body is a whole resource that Range requests may ask parts of (byte_ranges.h).
  bool byte_ranges = false;
  // The body is these bytes of a file instead of `body`, read as they are sent, a piece at a
  // time (a kept recording).
  struct FileBody {
    std::string path;
    std::uint64_t offset = 0, length = 0;
  };
  std::optional<FileBody> file;

  static Reply json(int status, const Json& body);
  static Reply empty(int status = 204);
  static Reply html(const std::string& page);
};

using Handler = std::function<Reply(const Call&)>;

inline constexpr int kForever = -1;

class DevService {
 public:
  DevService();
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Starts a listener; port 0 picks a free one. Returns the bound port, or -1.
  int listen(const std::string& host = "127.0.0.1", int port = 0);
  // An https listener with the certificate chain and key of these PEM files. Returns the bound
  // port, or -1 (also when the files do not load).
  int listen_tls(const std::string& cert_file, const std::string& key_file, const std::string& host = "127.0.0.1",
                 int port = 0);
  // How long a request's head, and its body after it, may take to arrive on the listeners
  // started after this (bounded_connection.h: 10 s and 60 s unless told).
  void set_head_timeout(std::chrono::milliseconds timeout);
  void set_body_timeout(std::chrono::milliseconds timeout);
  // "https://127.0.0.1:<port>".
  static std::string tls_url_of(int port);
  // "http://127.0.0.1:<port>" of the first listener.
  std::string url() const;
  std::string url_of(int port) const;

  void route(const std::string& method, const std::string& pattern, Handler handler);
  void script(const std::string& method, const std::string& pattern, Reply reply, int times = 1);
  void script(const std::string& method, const std::string& pattern, Handler handler, int times = 1);
  void clear_scripts();
  // A control route (a path under "/_dev/"): answered without logging, before the built-in ones.
  void control(const std::string& method, const std::string& path, Handler handler);

  std::vector<Call> requests() const;
  std::vector<Call> requests(const std::string& method, const std::string& pattern) const;
  // Waits until at least n requests matched the route; false when the time ran out.
  bool wait_for_requests(const std::string& method, const std::string& pattern, std::size_t n,
                         std::chrono::milliseconds timeout) const;
  void clear_log();

  std::size_t in_flight() const;
  bool wait_in_flight(std::size_t n, std::chrono::milliseconds timeout) const;

  // Called (outside the lock) with every logged request as it arrives.
  void set_observer(std::function<void(const Call&)> observer);

  // Lets every hanging reply go: it is sent now (to a client that may have given up already).
  void release_hangs();
  // Waits this long, or less when the service stops meanwhile; false when it stops.
  bool pause(std::chrono::milliseconds delay);
  // Ends every listener and every connection, whatever its client does, and waits for their
  // threads.
  void stop();

  // Matches path against pattern; the decoded captures, or nothing.
  static std::optional<std::vector<std::string>> match(const std::string& pattern, const std::string& path);

 private:
  struct Listener;
  ConnectionLimits limits() const;
  int start_listener(std::unique_ptr<Listener> l, const std::string& host, int port);
  struct Scripted {
    std::string method, pattern;
    Handler handler;
    int remaining;
  };
  struct Route {
    std::string method, pattern;
    Handler handler;
  };
  class Counted;
  Reply dispatch(Call& call);
  void log(const Call& call);
  void wait_released(unsigned long generation, std::chrono::milliseconds bound);
  bool handle_control(const Call& call, Reply& out);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  std::vector<Route> controls_;
  std::vector<Scripted> scripts_;
  std::vector<Call> log_;
  std::size_t logged_body_bytes_ = 0;  // of the bodies kept in the log
  std::size_t oldest_kept_body_ = 0;   // no body before this entry is kept
  std::function<void(const Call&)> observer_;
  std::size_t in_flight_ = 0;
  unsigned long release_generation_ = 0;
  bool stopping_ = false;
  std::optional<std::chrono::milliseconds> head_timeout_, body_timeout_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

std::string percent_decode(const std::string& s);
// Hex SHA-256 of the bytes, given at once or piece by piece.
std::string sha256_hex(const std::string& bytes);
class Sha256 {
 public:
  Sha256();
  void add(const char* data, std::size_t size);
  std::string hex();

 private:
  crypto_hash_sha256_state state_;
};
// bytes random bytes as lower-case hex, for ids and tokens of the fakes.
std::string random_hex(std::size_t bytes);
// The text with <, >, &, " and ' written as HTML character references.
std::string html_escape(const std::string& s);
// The bearer credential of the Authorization header, if any.
std::optional<std::string> bearer(const Call& call);

}  // namespace vardel::devservice
