/*
 * Takes over the library's handling of an accepted socket, for plain and TLS listeners alike. Each
 * connection is registered with connections_, wrapped in a wire and served there, with the
 * library's process_request called back for the requests. The socket is closed here, last,
 * whatever the outcome.
 */
#include "devservice/range_keeping_server.h"

#include "devservice/connection_threads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <memory>

namespace vardel::devservice {

namespace {

// Whole milliseconds: 5 s and 300000 us give 5300, and what is left below 1 ms is dropped.
int milliseconds(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// The library's own times of a server, as its connections use them.
ServerTimes server_times(time_t read_sec, time_t read_usec, time_t write_sec, time_t write_usec,
                         time_t keep_alive_sec, std::size_t keep_alive_max) {
  return {milliseconds(read_sec, read_usec), milliseconds(write_sec, write_usec),
          static_cast<int>(keep_alive_sec * 1000), keep_alive_max};
}

// Calling listen again on a listening socket only changes its backlog. Before a bind the socket is
// invalid and nothing happens.
void widen(socket_t listening) {
  if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
}

void close_socket(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace

RangeKeepingServer::RangeKeepingServer(ConnectionLimits limits) : connections_(limits) {
  // The library takes ownership of the returned queue and deletes it.
  new_task_queue = [] { return new ConnectionThreads; };
}

void RangeKeepingServer::widen_backlog() { widen(svr_sock_); }

bool RangeKeepingServer::process_and_close_socket(socket_t sock) {
  const auto accepted = Clock::now();
  bool ok;
  {
    // The inner block ends the registration before close_socket: once closed, the descriptor's
    // number can go to a new connection, which must not be taken for this one.
    BoundedConnections::Held held(connections_, sock);
    Wire wire(sock);
    ok = connections_.serve(wire, server_times(read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
                                                     keep_alive_timeout_sec_, keep_alive_max_count_), accepted,
                            [this](httplib::Stream& strm, bool close_connection, bool& closed) {
                              return process_request(strm, close_connection, closed, nullptr);
                            });
  }
  close_socket(sock);
  return ok;
}

TlsRangeKeepingServer::TlsRangeKeepingServer(const char* cert_file, const char* key_file, ConnectionLimits limits)
    : httplib::SSLServer(cert_file, key_file), connections_(limits) {
  new_task_queue = [] { return new ConnectionThreads; };
}

void TlsRangeKeepingServer::widen_backlog() { widen(svr_sock_); }

bool TlsRangeKeepingServer::process_and_close_socket(socket_t sock) {
  const auto accepted = Clock::now();
  // Stays false when no SSL object can be made or the handshake fails; the socket is closed all
  // the same.
  bool ok = false;
  {
    BoundedConnections::Held held(connections_, sock);
    // Declared before the wire, which borrows the raw pointer, so that it is freed after the wire
    // is gone.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ssl_context()), SSL_free);
    if (ssl) {
      TlsWire wire(sock, ssl.get());
      // The handshake is part of the first head's time.
      if (wire.accept(accepted + connections_.limits().head_timeout)) {
        // The clock started at accept, not after the handshake: with a 10000 ms head timeout, a
        // handshake of 3 s leaves 7 s for the first head.
        ok = connections_.serve(wire, server_times(read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
                                                     keep_alive_timeout_sec_, keep_alive_max_count_), accepted,
                                [this](httplib::Stream& strm, bool close_connection, bool& closed) {
                                  return process_request(strm, close_connection, closed, nullptr);
                                });
        // Only for a handshake that succeeded, and while the SSL object and the socket both still
        // exist.
        wire.finish();
      }
    }
  }
  close_socket(sock);
  return ok;
}

}  // namespace vardel::devservice
