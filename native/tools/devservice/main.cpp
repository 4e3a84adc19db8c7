// vardel-devservice: the test service as a process, for end-to-end runs and ./scripts/run.
//   vardel-devservice [--backend-port N] [--gateway-port N] [--web-port N]
//                     [--poll-interval S] [--expires S] [--workspace NAME] [--part-size BYTES]
//                     [--link-host HOST] [--part-delay MS] [--state DIR [--fresh]]
//                     [--head-timeout MS] [--body-timeout MS]
// Ports default to the program's local development addresses (28400, 28401, 25410); 0 picks a
// free one. --part-delay holds back each part's reply, so an upload lasts long enough to be
// watched. --link-host names the web application's host in the addresses it hands out
// (sign-in links, project pages): 127.0.0.1 unless told otherwise, "localhost" for a program
// built with the local development addresses. --state keeps the service's state in DIR
// (state_store.h), so a restart keeps sign-ins, sessions and projects; --fresh empties it
// first. One service at a time keeps a state folder: a second one on it exits with 1. Without
// --state the state lives in memory and the uploaded bytes in a temporary folder, removed at
// the end. All listeners are on 127.0.0.1 and share one routing
// table. Once listening, one JSON line on standard output names the three base URLs; then one
// line per request on standard error (method, path and the number of requests in flight).
// Control routes: GET /_dev/requests, POST /_dev/script, POST /_dev/clear, POST /_dev/release
// (dev_service.h). Ends on SIGINT or SIGTERM at once, whatever its clients do: every
// connection is closed and a part's delay ends.
//
// Numbers are whole decimal numbers within the option's range (ports up to 65535, a part size
// of at least 1, --expires and --part-delay up to 4294967295); any other value, a sign, or text
// after the digits ends the start with exit code 2 and the reason, as an unknown option does.
// --head-timeout and --body-timeout bound how long a request's head, and its body after it, may
// take to arrive (10000 and 60000 ms unless told; bounded_connection.h), so that a test of a
// bound need not wait the whole of it.
#include <malloc.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "devservice/dev_service.h"
#include "devservice/fake_backend.h"
#include "devservice/fake_gateway.h"
#include "devservice/range_keeping_server.h"
#include "devservice/state_store.h"

using namespace vardel::devservice;

namespace {

constexpr std::uint64_t kUpTo32Bits = std::numeric_limits<std::uint32_t>::max();

// The value when it is a whole decimal number from least to most and nothing else: the C
// readers would take "-1" as the largest number, "5x" as 5, "x" and "" as 0, and a number too
// large as the largest.
std::optional<std::uint64_t> whole_number(const std::string& v, std::uint64_t least, std::uint64_t most) {
  std::uint64_t n = 0;
  const char* end = v.data() + v.size();
  auto [stop, error] = std::from_chars(v.data(), end, n);
  if (v.empty() || error != std::errc() || stop != end || n < least || n > most) return std::nullopt;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int backend_port = 28400, gateway_port = 28401, web_port = 25410;
  FakeBackendOptions options;
  FakeGatewayOptions gateway_options;
  std::string link_host = "127.0.0.1";
  std::string state_dir;
  bool fresh = false;
  std::chrono::milliseconds head_timeout = RangeKeepingServer::kHeadTimeout;
  std::chrono::milliseconds body_timeout = RangeKeepingServer::kBodyTimeout;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fresh") {
      fresh = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "vardel-devservice: %s needs a value\n", a.c_str());
      return 2;
    }
    std::string v = argv[++i];
    std::optional<std::uint64_t> n;
    auto number = [&](std::uint64_t least, std::uint64_t most) {
      n = whole_number(v, least, most);
      if (!n)
        std::fprintf(stderr, "vardel-devservice: %s takes a whole number from %llu to %llu, not \"%s\"\n", a.c_str(),
                     static_cast<unsigned long long>(least), static_cast<unsigned long long>(most), v.c_str());
      return n.has_value();
    };
    constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
    if (a == "--backend-port") {
      if (!number(0, 65535)) return 2;
      backend_port = static_cast<int>(*n);
    } else if (a == "--gateway-port") {
      if (!number(0, 65535)) return 2;
      gateway_port = static_cast<int>(*n);
    } else if (a == "--web-port") {
      if (!number(0, 65535)) return 2;
      web_port = static_cast<int>(*n);
    } else if (a == "--poll-interval") {
      // Handed on as it is: the program bounds what it waits between polls itself.
      if (!number(0, kAny)) return 2;
      options.poll_interval_seconds = *n;
    } else if (a == "--expires") {
      // Added to the wall clock, which holds a few centuries more.
      if (!number(0, kUpTo32Bits)) return 2;
      options.expires_in_seconds = *n;
    } else if (a == "--part-size") {
      // Every upload is cut into parts of this size: none of 0 bytes.
      if (!number(1, kAny)) return 2;
      gateway_options.part_size = *n;
    } else if (a == "--part-delay") {
      if (!number(0, kUpTo32Bits)) return 2;
      gateway_options.part_delay = std::chrono::milliseconds(*n);
    } else if (a == "--head-timeout") {
      if (!number(1, kUpTo32Bits)) return 2;
      head_timeout = std::chrono::milliseconds(*n);
    } else if (a == "--body-timeout") {
      if (!number(1, kUpTo32Bits)) return 2;
      body_timeout = std::chrono::milliseconds(*n);
    } else if (a == "--workspace") options.workspace_name = v;
    else if (a == "--link-host") link_host = v;
    else if (a == "--state") state_dir = v;
    else {
      std::fprintf(stderr, "vardel-devservice: unknown option %s\n", a.c_str());
      return 2;
    }
  }

  if (fresh && state_dir.empty()) {
    std::fprintf(stderr, "vardel-devservice: --fresh needs --state\n");
    return 2;
  }

  // Large buffers (a part's bytes as they come) each in pages of their own, given back when
  // they go, rather than in a heap that keeps the most it ever held.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  // The state folder first: a second service on it ends here, before it takes any port.
  std::shared_ptr<StateStore> store;
  try {
    if (!state_dir.empty()) store = std::make_shared<StateStore>(state_dir, fresh);
  } catch (const StateInUse& e) {
    std::fprintf(stderr, "vardel-devservice: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vardel-devservice: %s (--fresh starts with an empty state)\n", e.what());
    return 1;
  }

  DevService service;
  service.set_head_timeout(head_timeout);
  service.set_body_timeout(body_timeout);
  int b = service.listen("127.0.0.1", backend_port);
  int g = service.listen("127.0.0.1", gateway_port);
  int w = service.listen("127.0.0.1", web_port);
  if (b < 0 || g < 0 || w < 0) {
    std::fprintf(stderr, "vardel-devservice: cannot listen (ports %d, %d, %d)\n", backend_port, gateway_port, web_port);
    return 1;
  }
  options.frontend_url = "http://" + link_host + ":" + std::to_string(w);
  std::optional<FakeBackend> backend;
  std::optional<FakeGateway> gateway;
  try {
    options.store = gateway_options.store = store;
    backend.emplace(service, options);
    gateway.emplace(service, *backend, gateway_options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vardel-devservice: %s (--fresh starts with an empty state)\n", e.what());
    return 1;
  }
  service.set_observer([](const Call& c) { std::fprintf(stderr, "%s %s (in flight: %zu)\n", c.method.c_str(), c.path.c_str(), c.in_flight);
  });

  Json ready{{"backend_url", service.url_of(b)}, {"gateway_url", service.url_of(g)}, {"frontend_url", options.frontend_url}};
  std::cout << ready.dump() << std::endl;

  int sig = 0;
  sigwait(&signals, &sig);
  service.stop();
  return 0;
}
