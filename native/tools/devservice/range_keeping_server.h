#pragma once
// RangeKeepingServer: cpp-httplib's plain HTTP server, except that a request's Range header
// reaches the handlers as it was sent, for the service's own range code (byte_ranges.h) to
// answer. The library judges Range itself before any handler runs, and answers a value it does
// not take with a bare 416: a unit written in capitals, a range that ends before it starts, a
// position beyond 63 bits. RFC 9110 has a server ignore a Range it does not understand (or
// answer it by the unit's name in any letter case), so that cannot stay with the library.
//
// How: each request's head is read off the connection here before the library reads it, and
// its Range field is handed on under the name kHeldRange, which the library does not look at;
// a field of that name sent by the client is dropped. What is read ahead of a head's end
// belongs to its body or to the requests sent after it in the same write (pipelining): the
// library reads it before the socket, and what it leaves is where the next request starts.
// Everything else of the exchange is the library's: keep-alive, bodies and their time-outs,
// replies.
//
// Heads: a request's head must be whole within head_timeout (10 s unless told) of the moment
// the connection was accepted or had its previous reply, however steadily its bytes come; one
// that is not is answered 408, one longer than 64 KiB 431, and the connection closed. Without
// a bound on the whole head a client that sends a byte now and then holds its connection (and
// its thread) for as long as it likes.
//
// Threads: each connection is served on a thread of its own (connection_threads.h), so no
// number of slow connections holds off another one.
#include <httplib.h>

#include <chrono>

namespace vardel::devservice {

class RangeKeepingServer : public httplib::Server {
 public:
  static constexpr const char* kHeldRange = "X-Devservice-Held-Range";
  static constexpr std::chrono::milliseconds kHeadTimeout{10'000};

  explicit RangeKeepingServer(std::chrono::milliseconds head_timeout = kHeadTimeout);

  // Once bound: lets the system hold as many connections not yet accepted as it allows, not
  // the library's 5. A burst of connections past those waits out a resent SYN (1 s, then 3 s,
  // 7 s ...) on each one that did not fit.
  void widen_backlog();

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::chrono::milliseconds head_timeout_;
};

}  // namespace vardel::devservice
