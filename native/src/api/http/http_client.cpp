#include "api/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace vardel::http {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An absolute http(s) URL without white space or control characters; libcurl would otherwise
// guess a scheme for "example.com/x".
bool url_allowed(const std::string& url, bool https_only) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return false;
  std::unique_ptr<char, CurlStrDeleter> scheme(raw);
  return (!https_only && ascii_iequal(scheme.get(), "http")) || ascii_iequal(scheme.get(), "https");
}

struct Exchange {
  const Request* request;
  Response* response;
  std::uint64_t sent = 0;
  bool too_long = false;
  std::uint64_t received = 0;
  bool sink_refused = false;
  bool body_skipped = false;
  CURL* handle = nullptr;
  int sends = 0;
  long connects_at_first_send = 0;
  bool resend_refused = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (size * n > ex->request->max_body_bytes - std::min<std::uint64_t>(ex->request->max_body_bytes, ex->received)) {
    ex->too_long = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  ex->received += size * n;
  if (ex->request->body_sink) {
    if (!ex->request->body_sink(std::string_view(data, size * n), *ex->response)) {
      ex->sink_refused = true;
      return 0;
    }
    return size * n;
  }
  ex->response->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx reply): start over. Its status is known to a
    // body sink before the exchange ends.
    ex->response->headers.clear();
    auto space = line.find(' ');
    long status = 0;
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      status = status * 10 + (line[i] - '0');
    ex->response->status = status;
    return size * n;
  }
  if (line.empty() && ex->request->skip_success_body && ex->response->status >= 200 && ex->response->status <= 299) {
    // The end of a 2xx reply's headers. One without a body ends by itself and leaves its
    // connection for the next request; otherwise the exchange ends here (libcurl reports a
    // write error) and the connection is closed.
    if (ex->response->status == 204 || ex->response->header("Content-Length") == "0") return size * n;
    ex->body_skipped = true;
    return 0;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  ex->response->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return size * n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset != 0 || !ex->request->body_rewind) return CURL_SEEKFUNC_CANTSEEK;
  if (!ex->request->body_rewind()) return CURL_SEEKFUNC_FAIL;
  ex->sent = 0;
  return CURL_SEEKFUNC_OK;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::uint64_t left = ex->request->body_size - ex->sent;
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, size * n));
  if (want == 0) return 0;
  auto got = ex->request->body_source(buf, want);
  if (!got || *got > want) return CURL_READFUNC_ABORT;
  // A source that ends early would leave the server waiting for the promised length.
  if (*got == 0) return CURL_READFUNC_ABORT;
  ex->sent += *got;
  return *got;
}

long connects_made(CURL* h) {
  long n = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &n);
  return n;
}

// Called before the request goes out on a connection. libcurl sends a request again by itself
// when a reused connection dies before any byte of the reply, and does so on every kept
// connection in turn (one request reached a server up to five times so). Here a request goes
// out once, and a second time only on a connection made for it; any other sending is refused,
// and perform() decides what follows.
int on_prereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  const int sending = ++ex->sends;
  if (sending == 1) {
    ex->connects_at_first_send = connects_made(ex->handle);
    return CURL_PREREQFUNC_OK;
  }
  if (sending == 2 && !ex->request->send_once && connects_made(ex->handle) > ex->connects_at_first_send)
    return CURL_PREREQFUNC_OK;
  ex->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->request->stop.stop_requested() ? 1 : 0;
}

// The most libcurl asks of a body source at once.
constexpr long kUploadPieceBytes = 65'536;

Failure classify(CURLcode rc) {
  switch (rc) {
    case CURLE_OK: return Failure::None;
    case CURLE_OPERATION_TIMEDOUT: return Failure::Timeout;
    case CURLE_ABORTED_BY_CALLBACK: return Failure::Aborted;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return Failure::InvalidRequest;
    default: return Failure::Transport;
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool header_value_allowed(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool header_value_arrives_whole(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (!value.empty() && (blank(value.front()) || blank(value.back()))) return false;
  return header_value_allowed(value);
}

bool header_name_allowed(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name)
    if (!std::isalnum(c) && kTokenPunct.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequal(h.name, name)) return h.value;
  return std::nullopt;
}

// The connection and DNS caches shared by every request of a client, with the locks libcurl
// asks for.
struct Client::Share {
  CURLSH* handle = nullptr;
  std::once_flag once;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The shared handle, made on first use; nothing when libcurl cannot be set up.
  CURLSH* get();

  ~Share() {
    if (handle) curl_share_cleanup(handle);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }
};

// libcurl (and the TLS library under it) is set up with the first request, not before: a
// program that sends nothing (signed out, idle) never pays for it.
CURLSH* Client::Share::get() {
  std::call_once(once, [this] {
    global_init();
    CURLSH* h = curl_share_init();
    if (!h) return;
    curl_share_setopt(h, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(h, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(h, CURLSHOPT_USERDATA, this);
    if (curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      curl_share_cleanup(h);
      return;
    }
    handle = h;
  });
  return handle;
}

std::shared_ptr<Client> Client::create(Options options) {
  return std::shared_ptr<Client>(new Client(std::move(options), std::make_unique<Share>()));
}

Client::Client(Options options, std::unique_ptr<Share> share) : options_(std::move(options)), share_(std::move(share)) {}
Client::~Client() = default;

Outcome Client::perform(const Request& request) const {
  Outcome out;
  CURLSH* share = share_->get();  // before any other call into libcurl, the URL parser's too
  if (!url_allowed(request.url, options_.https_only)) {
    out.failure = Failure::InvalidRequest;
    out.detail = "address refused";
    return out;
  }
  Slist headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!header_name_allowed(h.name) || !header_value_allowed(h.value)) {
      out.failure = Failure::InvalidRequest;
      out.detail = "header refused";  // never the value: it may be a credential
      return out;
    }
    if (ascii_iequal(h.name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's form of a header with an empty value.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      out.failure = Failure::InvalidRequest;
      return out;
    }
  }
  const bool has_body = request.body.has_value() || static_cast<bool>(request.body_source);
  // libcurl would add a form Content-Type to a POST, and "Expect: 100-continue" to a large one.
  if (!has_content_type && !append("Content-Type:")) return {Failure::InvalidRequest, {}, {}};
  if (has_body && !append("Expect:")) return {Failure::InvalidRequest, {}, {}};

  if (!share) return {Failure::Transport, {}, "libcurl could not be set up"};
  Easy easy(curl_easy_init());
  if (!easy) return {Failure::Transport, {}, "no handle"};
  CURL* h = easy.get();
  Exchange ex{&request, &out.response};
  ex.handle = h;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.https_only ? "https" : "http,https");
  if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
  if (request.low_speed_bytes > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  if (request.send_once) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.body_source) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size));
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadPieceBytes);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    if (request.body_rewind) {
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    }
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }
  if (request.method != "GET" && request.method != "POST" && request.method != "HEAD")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  else if (request.method == "GET" && has_body)
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");

  // The time-out bounds the whole exchange, a second sending included. A second perform is
  // needed only when libcurl's own second sending went to another kept connection: the
  // request then goes once more on a new one.
  const auto total = request.timeout ? request.timeout : options_.total_timeout;
  const auto began = std::chrono::steady_clock::now();
  CURLcode rc = CURLE_OK;
  for (int perform = 1;; ++perform) {
    if (total) {
      auto left = *total - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      if (left.count() <= 0) return {Failure::Timeout, {}, "no time left to send the request again"};
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    rc = curl_easy_perform(h);
    if (!ex.resend_refused) break;
    // The request went out on a connection that the server had closed meanwhile and no byte of
    // a reply came: it is not sent again when it may go only once, or already went twice.
    if (request.send_once || ex.sends > 2 || perform == 2)
      return {Failure::Transport, {}, "the connection closed before the reply"};
    if (request.body_source && (!request.body_rewind || !request.body_rewind()))
      return {Failure::Transport, {}, "the body cannot be sent again"};
    ex = Exchange{&request, &out.response};
    ex.handle = h;
    ex.sends = 1;                    // the one sending so far; the next is the second,
    ex.connects_at_first_send = -1;  // and goes on the new connection asked for below
    out.response = Response{};
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.response.status = status;
  out.failure = ex.sink_refused                              ? Failure::Aborted
                : rc == CURLE_WRITE_ERROR && ex.too_long ? Failure::TooLong
                : rc == CURLE_WRITE_ERROR && ex.body_skipped ? Failure::None
                                                         : classify(rc);
  if (rc != CURLE_OK && out.failure != Failure::None) out.detail = curl_easy_strerror(rc);
  return out;
}

}  // namespace vardel::http
