#pragma once
// The test service's listeners: cpp-httplib's plain and TLS servers, except that each
// connection is served on a thread of its own (connection_threads.h), so that no number of slow
// connections holds off another one, under the bounds of bounded_connection.h (heads, bodies,
// writes, a stop that waits for no client), with the request's Range field reaching the
// handlers as it was sent.
#include <httplib.h>

#include <chrono>

#include "devservice/bounded_connection.h"

namespace vardel::devservice {

// What the service's listeners have beside the library's server.
class BoundedListener {
 public:
  static constexpr const char* kHeldRange = BoundedConnections::kHeldRange;
  static constexpr std::chrono::milliseconds kHeadTimeout{10'000};
  static constexpr std::chrono::milliseconds kBodyTimeout{60'000};

  virtual ~BoundedListener() = default;
  virtual httplib::Server& server() = 0;
  // Once bound: lets the system hold as many connections not yet accepted as it allows, not
  // the library's 5. A burst of connections past those waits out a resent SYN (1 s, then 3 s,
  // 7 s ...) on each one that did not fit.
  virtual void widen_backlog() = 0;
  // Ends every open connection (and any accepted after): for a stop.
  virtual void close_connections() = 0;
};

class RangeKeepingServer final : public httplib::Server, public BoundedListener {
 public:
  explicit RangeKeepingServer(ConnectionLimits limits = {});
  httplib::Server& server() override { return *this; }
  void widen_backlog() override;
  void close_connections() override { connections_.close_all(); }

 private:
  bool process_and_close_socket(socket_t sock) override;
  BoundedConnections connections_;
};

class TlsRangeKeepingServer final : public httplib::SSLServer, public BoundedListener {
 public:
  TlsRangeKeepingServer(const char* cert_file, const char* key_file, ConnectionLimits limits = {});
  httplib::Server& server() override { return *this; }
  void widen_backlog() override;
  void close_connections() override { connections_.close_all(); }

 private:
  bool process_and_close_socket(socket_t sock) override;
  BoundedConnections connections_;
};

}  // namespace vardel::devservice
