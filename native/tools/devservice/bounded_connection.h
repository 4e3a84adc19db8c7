#pragma once
// How the test service's listeners, plain and TLS alike, serve a connection: under bounds that
// no client can outwait, with the request's Range field held for the service's own range code.
//
// Range: the library judges Range itself before any handler runs, and answers a value it does
// not take with a bare 416: a unit written in capitals, a range that ends before it starts, a
// position beyond 63 bits. RFC 9110 has a server ignore a Range it does not understand (or
// answer it by the unit's name in any letter case), so that cannot stay with the library. Each
// request's head is read off the connection here before the library reads it, and its Range
// field is handed on under the name kHeldRange, which the library does not look at; a field of
// that name sent by the client is dropped. What is read ahead of a head's end belongs to its
// body or to the requests sent after it in the same write (pipelining): the library reads it
// before the wire, and what it leaves is where the next request starts.
//
// Heads: a request's head must be whole within head_timeout of the moment the connection was
// accepted (TLS handshake included) or had its previous reply, however steadily its bytes come;
// one that is not is answered 408, one longer than 64 KiB 431, and one with a line that ends
// in a bare LF 400 (the library would skip such a line and read the next one as a field of its
// own, which the held Range must not be), and the connection closed.
//
// Bodies: a request's body must be whole within body_timeout of its head; one that is not is
// answered 408 and the connection closed. Every read and write of the exchange has the
// library's own bound (5 s) besides; a reader that takes nothing for that long is dropped, and
// while it is, its reply waits as one piece of at most what the writer handed on at once.
//
// Stop: close_all() shuts down every connection's socket, and that of any connection that is
// accepted after it, so that a server's stop waits for no client.
//
// Threads: any; serve() runs on the connection's own thread.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>

namespace vardel::devservice {

using Clock = std::chrono::steady_clock;

struct ConnectionLimits {
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds body_timeout{60'000};
};

// The bytes of one connection: a plain socket, or TLS over one. Every call returns by its
// deadline.
class Wire {
 public:
  explicit Wire(socket_t sock) : sock_(sock) {}
  virtual ~Wire() = default;
  // Some bytes (> 0), the connection's end (0), or -1: an error, or nothing by the deadline.
  virtual ssize_t read(char* ptr, std::size_t size, Clock::time_point deadline);
  // How many of the bytes went (> 0), or -1: an error, or no room by the deadline.
  virtual ssize_t write(const char* ptr, std::size_t size, Clock::time_point deadline);
  // Whether bytes (or the end) wait to be read by the deadline.
  virtual bool readable(Clock::time_point deadline);
  // Ends the sending side, once what was written went.
  virtual void finish();
  socket_t socket() const { return sock_; }

 protected:
  socket_t sock_;
};

// TLS over a socket it makes non-blocking; the SSL object is the caller's.
class TlsWire final : public Wire {
 public:
  TlsWire(socket_t sock, SSL* ssl);
  // The server's side of the handshake, by the deadline.
  bool accept(Clock::time_point deadline);
  ssize_t read(char* ptr, std::size_t size, Clock::time_point deadline) override;
  ssize_t write(const char* ptr, std::size_t size, Clock::time_point deadline) override;
  bool readable(Clock::time_point deadline) override;
  void finish() override;

 private:
  // Waits for what the last call wanted; false by the deadline, or on an error.
  bool wait_for(int result, Clock::time_point deadline, bool* ended = nullptr);
  SSL* ssl_;
};

// The library's own times of a server, in milliseconds, and its keep-alive count.
struct ServerTimes {
  int read_ms, write_ms, keep_alive_ms;
  std::size_t keep_alive_max;
};

class BoundedConnections {
 public:
  static constexpr const char* kHeldRange = "X-Devservice-Held-Range";
  using Process = std::function<bool(httplib::Stream& strm, bool close_connection, bool& connection_closed)>;

  explicit BoundedConnections(ConnectionLimits limits) : limits_(limits) {}

  // Keeps a connection's socket known for close_all() while it lives.
  class Held {
   public:
    Held(BoundedConnections& owner, socket_t sock);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    BoundedConnections& owner_;
    socket_t sock_;
  };

  // Serves the connection's requests with process (the library's), as its own loop would, under
  // the bounds. Leaves the socket open to the caller. Whether the last request was served.
  bool serve(Wire& wire, const ServerTimes& times, Clock::time_point accepted, const Process& process);
  void close_all();
  const ConnectionLimits& limits() const { return limits_; }

 private:
  ConnectionLimits limits_;
  std::mutex mu_;
  std::set<socket_t> open_;
  bool closing_ = false;
};

}  // namespace vardel::devservice
