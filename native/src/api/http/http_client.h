#pragma once
// The program's one HTTP client, a small layer over libcurl.
//
// Every request: redirects are never followed, verbose output is never on, only http and
// https are spoken, TLS is verified against the system trust store, and the environment's
// proxy settings (http_proxy, https_proxy, no_proxy) apply. A header whose name is not a
// token or whose value holds a control character other than tab, or DEL, and an address that
// is not an absolute http(s) URL, are refused before anything is sent (Failure::InvalidRequest).
//
// Threads: a Client is shared (std::shared_ptr) and perform() may be called from many threads
// at once; it blocks the calling thread until the exchange ends. The connection and DNS caches
// are shared by every request of one Client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::http {

inline constexpr std::size_t kDefaultMaxBodyBytes = 8u << 20;

struct Header {
  std::string name;
  std::string value;
};

// Supplies a streamed request body: copies at most `size` bytes into `buf` and returns how many
// (0 only at the end), or nothing to abort the request.
using BodySource = std::function<std::optional<std::size_t>(char* buf, std::size_t size)>;
// Sets a BodySource back to its first byte; false when it cannot.
using BodyRewind = std::function<bool()>;

struct Response {
  long status = 0;  // 0: no reply headers arrived
  std::vector<Header> headers;
  std::string body;
  // The first value of a header, by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // The body, either whole in memory or streamed from body_source with exactly body_size
  // bytes (sent with that Content-Length, never "Expect: 100-continue"). Neither: no body.
  std::optional<std::string> body;
  BodySource body_source;
  std::uint64_t body_size = 0;
  // With it, a streamed request that went out on a kept-alive connection which the server had
  // closed meanwhile (it closes idle connections when it likes) is sent again from the first
  // byte on a new one, as a body in memory is; without it that exchange fails as Transport.
  BodyRewind body_rewind;
  // A request that must reach the server at most once (it opens or closes something there): it
  // goes out on a new connection of its own, never on one kept from an earlier exchange, and is
  // never sent again by the client; a connection that dies before the reply is a Transport
  // failure. Without it, a request whose kept-alive connection dies before any byte of the
  // reply is sent once more at once on a new connection, and a death there is a Transport
  // failure.
  bool send_once = false;
  // Requested stop aborts the exchange within about a second (Failure::Aborted).
  std::stop_token stop;
  // From the start of the connection until the reply body has been read; replaces the
  // client's total_timeout for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // A reply body longer than this ends the exchange as a TooLong failure (status kept).
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // When set, the reply body goes here piece by piece as it arrives (with the status and
  // headers already read) instead of into Response::body; false ends the exchange
  // (Failure::Aborted). max_body_bytes still applies.
  std::function<bool(std::string_view piece, const Response& head)> body_sink;
  // A transfer slower than low_speed_bytes per second for low_speed_time ends as a Timeout.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // A 2xx reply ends the exchange as soon as its headers have arrived: it counts as complete,
  // with an empty body, and its body is never waited for (a reply that announced a body leaves
  // its connection closed; one without, a 204 or a Content-Length of 0, keeps it for reuse).
  // Replies with any other status are read whole as usual.
  bool skip_success_body = false;
};


// TooLong: the reply body was longer than the request's max_body_bytes.
enum class Failure { None, InvalidRequest, Transport, Timeout, Aborted, TooLong };

// The outcome of one exchange. failure None: the whole reply, body included, arrived. Any other
// failure with response.status != 0: the status line and headers arrived, the body did not.
struct Outcome {
  Failure failure = Failure::None;
  Response response;
  std::string detail;  // libcurl's text; for tests, never shown to the user

  bool complete() const { return failure == Failure::None; }
  bool has_status() const { return response.status != 0; }
};

struct Options {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  // From the start of the connection until the reply body has been read; none: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Speak https only (every other address is refused as InvalidRequest).
  bool https_only = false;
  // Trust the certificates of this PEM file instead of the system trust store.
  std::optional<std::string> ca_file = std::nullopt;
};

// True when the value may be sent as a header value (no control character but tab, no DEL).
bool header_value_allowed(std::string_view value);
bool header_name_allowed(std::string_view name);
// True when the value reaches the server as it was sent: it may be sent, and it neither begins
// nor ends with a space or a tab, which a server strips from a header value.
bool header_value_arrives_whole(std::string_view value);

class Client {
 public:
  // libcurl is set up with the first request; one that cannot be fails as Failure::Transport.
  static std::shared_ptr<Client> create(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Outcome perform(const Request& request) const;
  const Options& options() const { return options_; }

 private:
  struct Share;
  Client(Options options, std::unique_ptr<Share> share);
  Options options_;
  std::unique_ptr<Share> share_;
};

}  // namespace vardel::http
