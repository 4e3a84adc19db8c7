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
// Everything else of the exchange is the library's: keep-alive, time-outs, bodies, replies.
//
// Threads: as httplib::Server; each connection is read on the worker thread that serves it.
#include <httplib.h>

namespace vardel::devservice {

class RangeKeepingServer : public httplib::Server {
 public:
  static constexpr const char* kHeldRange = "X-Devservice-Held-Range";

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace vardel::devservice
