/*
 * Answers HTTP requests from tables of handlers, with replies that can stall, trickle or break
 * off, and logs what came in. start_listener() installs a handler that turns the library's request
 * into a Call, asks dispatch() for a Reply and translates that into a fixed body or a content
 * provider, which the library runs after the handler has returned. The listeners share the tables,
 * log and counters under mu_; cv_ is notified when a request is logged or ends, on a release and
 * on a stop. Blocked replies wait on release_generation_ and stopping_, so stop() sets that flag
 * before it joins the threads.
 */
#include "devservice/dev_service.h"

#include "devservice/byte_ranges.h"
#include "devservice/range_keeping_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <random>

#include "core/strict_json.h"

namespace vardel::devservice {

namespace {

bool iequal(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for a negative char, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits after the leading slash and keeps empty segments: "/a/b" gives "a" and "b", "/a/" gives
// "a" and "", "/" gives one empty segment. A trailing slash therefore changes the segment count
// that match() compares. Text that does not start with a slash stays whole as a single segment.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  if (path.empty() || path[0] != '/') return {path};
  while (true) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// A piece of a file body at a time: what one slow reader holds at most.
constexpr std::size_t kFilePiece = 64 * 1024;

std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

// The whole-number field of a script, when it is one within [least, most]; the reason else.
std::optional<std::string> bad_number(const Json& body, const char* key, std::int64_t least, std::int64_t most) {
  // An absent field is no error; the caller's default applies.
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  // An unsigned value above `most` is refused before it is read as signed, where it could wrap:
  // 18446744073709551615 would become -1 and pass for a field whose least value is -1. A number
  // with a fraction part, even 1.0, is not an integer here.
  const bool whole = it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() >
                                                                                static_cast<std::uint64_t>(most));
  if (whole && it->get<std::int64_t>() >= least && it->get<std::int64_t>() <= most) return std::nullopt;
  return std::string(key) + " takes a whole number from " + std::to_string(least) + " to " + std::to_string(most);
}

}  // namespace

Sha256::Sha256() {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure and each Sha256 may call it again.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  crypto_hash_sha256_init(&state_);
}

void Sha256::add(const char* data, std::size_t size) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(data), size);
}

std::string Sha256::hex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  // Finalising uses up the state: call hex() once, after the last add().
  crypto_hash_sha256_final(&state_, digest);
  return hex_of(digest, sizeof digest);
}

std::string sha256_hex(const std::string& bytes) {
  Sha256 h;
  h.add(bytes.data(), bytes.size());
  return h.hex();
}

std::string random_hex(std::size_t bytes) {
  // Each thread has its own generator, so concurrent calls need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::vector<unsigned char> out(bytes);
  for (auto& b : out) b = static_cast<unsigned char>(rng() & 0xFF);
  return hex_of(out.data(), out.size());
}

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> bearer(const Call& call) {
  auto h = call.header("Authorization");
  // The scheme is matched with exactly this case and one space; the 7 characters of the prefix are
  // then cut off. "Bearer " with nothing after it gives an empty string, not nullopt.
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  return h->substr(7);
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decodes only a % followed by two hex digits; anything else is copied as it stands, so
    // "a%20b%4" becomes "a b%4". Decoded characters are not looked at again ("%2541" gives "%41"),
    // and a plus sign stays a plus sign.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> Call::header(const std::string& name) const {
  // The first header of that name wins when it was sent more than once.
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Call::query(const std::string& name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string rest = target.substr(q + 1);
  std::size_t start = 0;
  // The loop ends at the last pair, the one with no & after it. A trailing & leaves start equal to
  // rest.size(), which substr still accepts and which yields an empty pair.
  while (start <= rest.size()) {
    auto amp = rest.find('&', start);
    std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    // A name without = is present with an empty value, unlike a missing name, which gives nullopt.
    // Of repeated names the first counts. Name and value are decoded after the split, so an
    // encoded & or = inside a value does not divide it.
    if (key == name) return eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

Json Call::body_json() const {
  // Bounded as the program bounds what it reads: a body nested deeper would exhaust the stack
  // of whatever walks it (a copy, a dump).
  JsonText text = read_json_text(body);
  return text.value ? std::move(*text.value) : Json(nullptr);
}

Json Call::to_json() const {
  Json h = Json::array();
  // Pairs in an array rather than an object, so that repeated headers and their order survive.
  for (const auto& [k, v] : headers) h.push_back(Json::array({k, v}));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return Json{{"method", method},
              {"target", target},
              {"path", path},
              {"headers", h},
              {"body", body},
              {"body_bytes", body_bytes},
              {"body_sha256", body_sha256},
              {"at_ms", ms},
              {"in_flight", in_flight}};
}

Reply Reply::json(int status, const Json& body) {
  Reply r;
  r.status = status;
  // Bytes that are not valid UTF-8 are replaced instead of making dump() throw. Logged request
  // bodies can hold such bytes, and GET /_dev/requests puts them through here.
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  // With body and content type both empty, the handler in start_listener() sets no content at all.
  r.content_type.clear();
  return r;
}

Reply Reply::html(const std::string& page) {
  Reply r;
  r.body = page;
  r.content_type = "text/html; charset=utf-8";
  return r;
}

struct DevService::Listener {
  explicit Listener(std::unique_ptr<BoundedListener> b) : bounded(std::move(b)), server(bounded->server()) {}
  // Must stay declared before server, which is bound to an object reached through it: members are
  // initialised in declaration order. The thread has to be joined before a Listener is destroyed,
  // which stop() does.
  std::unique_ptr<BoundedListener> bounded;
  httplib::Server& server;
  std::thread thread;
  int port = -1;
};

// Counts a request in flight for as long as its handler runs, however it ends.
class DevService::Counted {
 public:
  explicit Counted(DevService& s) : s_(s) {
    std::lock_guard lock(s_.mu_);
    // Read under the same lock as the increment, so the number includes this request and no later
    // one; the handler passes it on as Call::in_flight.
    at_start = ++s_.in_flight_;
  }
  ~Counted() {
    {
      // The lock is released before the notification, so a thread woken in wait_in_flight() does
      // not run straight into it.
      std::lock_guard lock(s_.mu_);
      --s_.in_flight_;
    }
    s_.cv_.notify_all();
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  std::size_t at_start;

 private:
  DevService& s_;
};

DevService::DevService() = default;

DevService::~DevService() { stop(); }

std::optional<std::vector<std::string>> DevService::match(const std::string& pattern, const std::string& path) {
  auto want = split_path(pattern);
  auto have = split_path(path);
  if (want.size() != have.size()) return std::nullopt;
  std::vector<std::string> captures;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*") captures.push_back(percent_decode(have[i]));
    else if (want[i] != have[i]) return std::nullopt;
  }
  return captures;
}

ConnectionLimits DevService::limits() const {
  // The timeouts are read once, as a listener is created; a later setter does not reach the
  // listeners already running.
  std::lock_guard lock(mu_);
  return {head_timeout_.value_or(BoundedListener::kHeadTimeout), body_timeout_.value_or(BoundedListener::kBodyTimeout)};
}

int DevService::listen(const std::string& host, int port) {
  return start_listener(std::make_unique<Listener>(std::make_unique<RangeKeepingServer>(limits())), host, port);
}

int DevService::listen_tls(const std::string& cert_file, const std::string& key_file, const std::string& host, int port) {
  auto server = std::make_unique<TlsRangeKeepingServer>(cert_file.c_str(), key_file.c_str(), limits());
  if (!server->is_valid()) return -1;
  return start_listener(std::make_unique<Listener>(std::move(server)), host, port);
}

void DevService::set_head_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  head_timeout_ = timeout;
}

void DevService::set_body_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  body_timeout_ = timeout;
}

std::string DevService::tls_url_of(int port) { return "https://127.0.0.1:" + std::to_string(port); }

int DevService::start_listener(std::unique_ptr<Listener> l, const std::string& host, int port) {
  // A worker waits this long for a kept-alive connection's next request, also during stop().
  l->server.set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // Lives until this handler returns. Content providers run after that, so a reply that hangs or
    // trickles in its body no longer counts as in flight.
    Counted counted(*this);
    Call call;
    call.in_flight = counted.at_start;
    call.method = req.method;
    call.target = req.target;
    call.path = req.target.substr(0, req.target.find('?'));
    // The value held under kHeldRange is given back its name Range, which is what
    // answer_byte_range() below and the routes' handlers look up.
    for (const auto& [k, v] : req.headers)
      call.headers.emplace_back(iequal(k, RangeKeepingServer::kHeldRange) ? std::string("Range") : k, v);
    // Taken over rather than copied (the library reads no body after its handler): a part's
    // bytes are held once.
    call.body = std::move(const_cast<httplib::Request&>(req).body);
    call.body_bytes = call.body.size();
    if (!call.body.empty()) call.body_sha256 = sha256_hex(call.body);
    call.at = std::chrono::system_clock::now();
    Reply reply = dispatch(call);
    // Comes before anything is copied into res, because it may change the status, the headers and
    // the part of the body to send.
    if (reply.byte_ranges) answer_byte_range(call.header("Range"), reply);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.file) {
      // Opened here rather than in the provider, so that a failure can still be answered with a
      // 500; once the provider runs, the status has been sent.
      const int fd = ::open(reply.file->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        res.status = 500;
        res.set_content("{\"code\":\"unreadable\"}", "application/json");
        return;
      }
      // The provider is a std::function and must be copyable, so the copies share the descriptor
      // and the last one to go closes it.
      auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
      });
      const std::uint64_t start = reply.file->offset;
      // One piece at a time, each read when the connection takes it: a reader that stops
      // holds no more than that.
      res.set_content_provider(reply.file->length, reply.content_type,
                               [file, start](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string piece(std::min(length, kFilePiece), '\0');
                                 // pread() takes its position as an argument: the library's offset
                                 // counts within the reply, and start moves it to the right place
                                 // in the file. With start 1000 the first piece is read at 1000
                                 // and, if it was 65536 bytes long, the next at 66536. End of file
                                 // or an error returns false, which ends the transfer short of the
                                 // announced length.
                                 const ssize_t n = ::pread(*file, piece.data(), piece.size(),
                                                           static_cast<off_t>(start + offset));
                                 return n > 0 && sink.write(piece.data(), static_cast<std::size_t>(n));
                               });
    } else if (reply.hang_body || reply.cut_body) {
      auto body = std::make_shared<std::string>(reply.body);
      unsigned long generation;
      {
        std::lock_guard lock(mu_);
        // Taken before the body starts, so a release that arrives while the first half is still
        // being sent is not missed.
        generation = release_generation_;
      }
      const bool cut = reply.cut_body;
      res.set_content_provider(body->size(), reply.content_type,
                               [this, body, generation, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The full length is announced but only half goes out: of 10
                                 // bytes, 5 are sent, and the next call comes with offset 5. A
                                 // body of one byte has no half to send and goes straight to the
                                 // wait or the drop.
                                 if (offset == 0 && body->size() > 1) {
                                   sink.write(body->data(), body->size() / 2);
                                   return true;
                                 }
                                 // Returning false after the wait means that a released hang_body
                                 // reply is cut off too, not completed.
                                 if (!cut) wait_released(generation, std::chrono::minutes(10));
                                 return false;  // the connection is dropped
                               });
    } else if (reply.piece_bytes > 0 || reply.unsized || reply.zero_bytes > 0 || reply.close_after_bytes > 0 ||
               reply.piece_interval.count() > 0) {
      auto body = std::make_shared<std::string>(reply.body);
      // zero_bytes takes the place of the body's own size; the zeros are made a piece at a time
      // below, so a huge announced body takes no memory.
      const std::uint64_t size = reply.zero_bytes > 0 ? reply.zero_bytes : body->size();
      const std::size_t piece = reply.piece_bytes > 0 ? reply.piece_bytes : 64 * 1024;
      const bool gate = reply.gate_pieces, zeros = reply.zero_bytes > 0;
      const auto interval = reply.piece_interval;
      const std::size_t close_after = reply.close_after_bytes;
      // Shared because write_piece updates it between calls, while the lambda itself is const and
      // gets copied into the provider.
      auto generation = std::make_shared<unsigned long>();
      {
        std::lock_guard lock(mu_);
        *generation = release_generation_;
      }
      auto write_piece = [this, body, size, piece, gate, zeros, close_after, interval, generation](
                             size_t offset, httplib::DataSink& sink) {
        // False before the announced size is reached makes the library drop the connection. With
        // pieces of 4 and close_after 10, 4, 4 and 2 bytes go out, and the call at offset 10 ends
        // it.
        if (close_after > 0 && offset >= close_after) return false;
        // The first piece goes out at once; the waits come only between pieces. The timed wait
        // doubles as a stop check, so a trickling reply does not delay stop() by its interval.
        if (offset > 0 && interval.count() > 0) {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, interval, [this] { return stopping_; })) return false;
        }
        if (offset > 0 && gate) {
          // Returns at once if a release came since the generation was last read. The present
          // value is taken afterwards, so several releases during one piece let only one further
          // piece go.
          wait_released(*generation, std::chrono::minutes(10));
          std::lock_guard lock(mu_);
          if (stopping_) return false;
          *generation = release_generation_;
        }
        // The last piece is what remains: size 10 in pieces of 4 goes out as 4, 4 and 2.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - offset));
        if (close_after > 0) n = std::min(n, close_after - offset);
        if (zeros) {
          std::string z(n, '\0');
          return sink.write(z.data(), n);
        }
        return sink.write(body->data() + offset, n);
      };
      if (reply.unsized) {
        res.set_chunked_content_provider(reply.content_type, [write_piece, size](size_t offset, httplib::DataSink& sink) {
          if (offset >= size) {
            // Writes the closing chunk. Without an announced length this is the client's only sign
            // that the body is complete; a reply cut by close_after_bytes never gets here unless
            // that limit is at or beyond the size.
            sink.done();
            return true;
          }
          return write_piece(offset, sink);
        });
      } else {
        res.set_content_provider(size, reply.content_type,
                                 [write_piece](size_t offset, size_t, httplib::DataSink& sink) {
                                   return write_piece(offset, sink);
                                 });
      }
    } else if (!reply.body.empty() || !reply.content_type.empty()) {
      res.set_content(reply.body, reply.content_type);
    }
  };
  const std::string any = ".*";
  // The library also runs GET handlers for HEAD requests. The Call then says HEAD, so a route
  // registered for GET does not match it.
  l->server.Get(any, handler);
  l->server.Post(any, handler);
  l->server.Put(any, handler);
  l->server.Patch(any, handler);
  l->server.Delete(any, handler);
  l->server.Options(any, handler);
  int bound = port == 0 ? l->server.bind_to_any_port(host) : (l->server.bind_to_port(host, port) ? port : -1);
  // Nothing has been started yet, so dropping the Listener is all the cleanup needed.
  if (bound < 0) return -1;
  l->bounded->widen_backlog();
  l->port = bound;
  auto* server = &l->server;
  // The thread gets the server's address, which stays valid when the Listener's owning pointer
  // moves into listeners_. The wait below is limited to 5000 sleeps of 1 ms, and the port is
  // returned even if it runs out.
  l->thread = std::thread([server] { server->listen_after_bind(); });
  // httplib offers no ready signal, and a stop() before the loop runs would be lost.
  for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lock(mu_);
  // Undoes an earlier stop(), so a service can listen again; left set, pauses and hangs would end
  // at once.
  stopping_ = false;
  listeners_.push_back(std::move(l));
  return bound;
}

std::string DevService::url() const {
  std::lock_guard lock(mu_);
  return listeners_.empty() ? std::string() : "http://127.0.0.1:" + std::to_string(listeners_.front()->port);
}

std::string DevService::url_of(int port) const { return "http://127.0.0.1:" + std::to_string(port); }

void DevService::route(const std::string& method, const std::string& pattern, Handler handler) {
  std::lock_guard lock(mu_);
  for (auto& r : routes_)
    if (r.method == method && r.pattern == pattern) {
      r.handler = std::move(handler);
      return;
    }
  routes_.push_back({method, pattern, std::move(handler)});
}

void DevService::script(const std::string& method, const std::string& pattern, Reply reply, int times) {
  // The reply is captured by value and copied for each request that the entry answers.
  script(method, pattern, [reply](const Call&) { return reply; }, times);
}

void DevService::script(const std::string& method, const std::string& pattern, Handler handler, int times) {
  std::lock_guard lock(mu_);
  // Entries are tried in the order they were added: one with kForever hides later entries that
  // match the same requests.
  scripts_.push_back({method, pattern, std::move(handler), times});
}

void DevService::control(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  controls_.push_back({method, path, std::move(handler)});
}

void DevService::clear_scripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

void DevService::log(const Call& call) {
  // The caller holds mu_. Fields are copied one by one so that a body too large for the log is
  // never duplicated; its size and hash are kept regardless.
  Call logged;
  logged.method = call.method;
  logged.target = call.target;
  logged.path = call.path;
  logged.headers = call.headers;
  logged.body_bytes = call.body_bytes;
  logged.body_sha256 = call.body_sha256;
  logged.at = call.at;
  logged.captures = call.captures;
  logged.in_flight = call.in_flight;
  if (call.body.size() <= kLoggedBody) {
    logged.body = call.body;
    logged_body_bytes_ += call.body.size();
  }
  log_.push_back(std::move(logged));
  // The oldest bodies go first, down to the bound.
  while (logged_body_bytes_ > kLoggedBodies && oldest_kept_body_ < log_.size()) {
    // Entries keep their place and lose only the body. With 17 bodies of 1 MiB the total passes
    // the 16 MiB bound, and the first is emptied. The index only moves forward, so no entry is
    // examined twice.
    std::string& body = log_[oldest_kept_body_++].body;
    logged_body_bytes_ -= body.size();
    // Swapping with a temporary frees the memory; clear() may keep the capacity.
    std::string().swap(body);
  }
}

std::vector<Call> DevService::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<Call> DevService::requests(const std::string& method, const std::string& pattern) const {
  std::vector<Call> out;
  // Works on a copy of the log, so the matching runs without the lock.
  for (auto& c : requests())
    if (c.method == method && match(pattern, c.path)) out.push_back(c);
  return out;
}

bool DevService::wait_for_requests(const std::string& method, const std::string& pattern, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& c : log_)
      if (c.method == method && match(pattern, c.path)) ++count;
    return count >= n;
  });
}

void DevService::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
  // Both describe log_ and must be reset with it: a stale index would skip the bodies of new
  // entries when room is needed.
  logged_body_bytes_ = oldest_kept_body_ = 0;
}

std::size_t DevService::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

bool DevService::wait_in_flight(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Waits for exactly n, not at least n.
  return cv_.wait_for(lock, timeout, [&] { return in_flight_ == n; });
}

void DevService::set_observer(std::function<void(const Call&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void DevService::release_hangs() {
  {
    std::lock_guard lock(mu_);
    // A counter instead of a flag: each waiting reply compares it with the value it noted earlier,
    // so nothing has to be reset and replies that start later hang again.
    ++release_generation_;
  }
  cv_.notify_all();
}

bool DevService::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void DevService::wait_released(unsigned long generation, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // A release that came before this call but after the generation was noted ends the wait
  // immediately. The bound ends it even if nobody releases.
  cv_.wait_for(lock, bound, [&] { return stopping_ || release_generation_ != generation; });
}

void DevService::stop() {
  std::vector<std::unique_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out under the lock and joined without it: the requests still running need mu_ to
    // finish. A second stop() finds an empty list.
    listeners.swap(listeners_);
  }
  cv_.notify_all();
  // Every listener is told to stop and its connections are closed before the first join, so no
  // join waits on a listener that has not been told yet.
  for (auto& l : listeners) {
    l->server.stop();
    l->bounded->close_connections();
  }
  for (auto& l : listeners)
    if (l->thread.joinable()) l->thread.join();
}

Reply DevService::dispatch(Call& call) {
  Reply out;
  // Control requests return here, before the log, the observer and the scripts, so they use up no
  // scripted reply.
  if (handle_control(call, out)) return out;
  Handler chosen;
  std::function<void(const Call&)> observer;
  unsigned long generation;
  {
    std::lock_guard lock(mu_);
    observer = observer_;
    // Noted before the handler runs, so a release_hangs() during the handler or the delay also
    // frees this reply.
    generation = release_generation_;
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if (it->method != call.method) continue;
      auto captures = match(it->pattern, call.path);
      if (!captures) continue;
      call.captures = *captures;
      chosen = it->handler;
      // The handler has been copied already, and the loop is left at once because erase()
      // invalidates the iterator. With times 2 the first request leaves 1, the second reaches 0
      // and removes the entry.
      if (it->remaining != kForever && --it->remaining <= 0) scripts_.erase(it);
      break;
    }
    if (!chosen)
      for (const auto& r : routes_) {
        if (r.method != call.method) continue;
        auto captures = match(r.pattern, call.path);
        if (!captures) continue;
        call.captures = *captures;
        chosen = r.handler;
        break;
      }
    // In the same locked section as the script's use, so the log order is the order in which
    // scripted replies were taken.
    log(call);  // with the captures of the route that answers it
  }
  cv_.notify_all();
  // Runs on the request's thread before the handler, so a slow observer delays the reply.
  if (observer) observer(call);
  Reply reply = chosen ? chosen(call) : Reply::json(404, Json{{"code", "not_found"}});
  if (reply.delay.count() > 0) pause(reply.delay);
  // Delay and hang add up when both are set: the delay passes first.
  if (reply.hang) wait_released(generation, std::chrono::minutes(10));
  return reply;
}

bool DevService::handle_control(const Call& call, Reply& out) {
  if (!call.path.starts_with("/_dev/")) return false;
  Handler own;
  {
    std::lock_guard lock(mu_);
    // Paths are compared literally, without *. The loop runs to the end, so of two controls with
    // the same method and path the later one wins.
    for (const auto& r : controls_)
      if (r.method == call.method && r.pattern == call.path) own = r.handler;
  }
  // Called after the lock is released, so a control handler may itself use the service's methods,
  // which take mu_.
  if (own) {
    out = own(call);
    return true;
  }
  Json body = call.body_json();
  if (call.path == "/_dev/requests" && call.method == "GET") {
    Json list = Json::array();
    for (const auto& c : requests()) list.push_back(c.to_json());
    out = Reply::json(200, list);
  } else if (call.path == "/_dev/script" && call.method == "POST" && body.is_object()) {
    // A status outside 100-599 makes no status line; a delay is whole milliseconds, up to what
    // --part-delay takes.
    for (auto why : {bad_number(body, "status", 100, 599),
                     bad_number(body, "delay_ms", 0, std::numeric_limits<std::uint32_t>::max()),
                     bad_number(body, "times", kForever, std::numeric_limits<int>::max())})
      if (why) {
        out = Reply::json(400, Json{{"code", "bad_request"}, {"message", *why}});
        return true;
      }
    Reply r;
    r.status = body.value("status", 200);
    // A string is sent as its text; any other JSON value is sent serialised, so an object can be
    // written directly in the script request.
    if (body.contains("body")) r.body = body["body"].is_string() ? body["body"].get<std::string>() : body["body"].dump();
    r.content_type = body.value("content_type", std::string("application/json"));
    r.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
    r.hang = body.value("hang", false);
    r.hang_body = body.value("hang_body", false);
    r.cut_body = body.value("cut_body", false);
    script(body.value("method", std::string("GET")), body.value("path", std::string("/")), r, body.value("times", 1));
    out = Reply::empty(204);
  } else if (call.path == "/_dev/clear" && call.method == "POST") {
    // Scripts and log go; the routes, controls and observer stay.
    clear_scripts();
    clear_log();
    out = Reply::empty(204);
  } else if (call.path == "/_dev/release" && call.method == "POST") {
    release_hangs();
    out = Reply::empty(204);
  } else {
    // An unknown control path ends here and never falls through to the ordinary routes, so a route
    // under "/_dev/" would not be reached. A script request whose body is not a JSON object gets
    // the same 404.
    out = Reply::json(404, Json{{"code", "not_found"}});
  }
  return true;
}

}  // namespace vardel::devservice
