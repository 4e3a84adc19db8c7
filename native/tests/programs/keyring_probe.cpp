// vardel-keyring-probe: runs token-store operations against the keyring of the session bus
// in its environment, for tests that give a test a keyring on a bus of its own (the bus a
// process talks to is fixed at its first use of it).
//
//   vardel-keyring-probe [--account NAME] [--service-ms N] [--person-ms N] OP...
//   OP: read | store:TOKEN | remove
//
// One JSON line per operation, as it ends: {"op", "ms"} with "value" (the token or null) or
// "error" {"code", "message"}. Exit 0 once all ran.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "auth/token_store.h"
#include "core/json.h"

using namespace vardel;

int main(int argc, char** argv) {
  std::string account = "probe";
  KeyringBounds bounds;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--account") account = argv[i + 1];
    else if (flag == "--service-ms") bounds.service = std::chrono::milliseconds(std::stol(argv[i + 1]));
    else if (flag == "--person-ms") bounds.person = std::chrono::milliseconds(std::stol(argv[i + 1]));
    else break;
  }
  auto store = make_system_token_store(account, bounds);
  for (; i < argc; ++i) {
    const std::string op = argv[i];
    const auto start = std::chrono::steady_clock::now();
    Json line{{"op", op.substr(0, op.find(':'))}};
    auto report = [&](const AppError* e) {
      if (e) line["error"] = app_error_to_json(*e);
      line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      std::cout << line.dump() << std::endl;
    };
    if (op == "read") {
      auto r = store->read();
      if (r) line["value"] = r.value() ? Json(*r.value()) : Json(nullptr);
      report(r ? nullptr : &r.error());
    } else if (op.rfind("store:", 0) == 0) {
      auto r = store->store(op.substr(6));
      if (r) line["value"] = nullptr;
      report(r ? nullptr : &r.error());
    } else if (op == "remove") {
      auto r = store->remove();
      if (r) line["value"] = nullptr;
      report(r ? nullptr : &r.error());
    } else {
      std::fprintf(stderr, "vardel-keyring-probe: unknown operation %s\n", op.c_str());
      return 2;
    }
  }
  return 0;
}
