/*
 * Puts a token into the keyring with secret-tool for as long as a value lives, and builds on that
 * a listening service, its backend and a token the backend issued.
 */
#include "support/driver_session.h"

#include "core/json.h"
#include "support/auth_fixture.h"
#include "support/process.h"

namespace vardel::test {

KeyringToken::KeyringToken(const std::string& token) : account_(unique_token_account()) {
  auto r = run_process({"/usr/bin/secret-tool", "store", "--label=Vardel test", "service", "io.vardel.recorder", "account",
                        account_},
                       token);
  stored_ = r.exit_code == 0;
}

KeyringToken::~KeyringToken() {
  (void)run_process({"/usr/bin/secret-tool", "clear", "service", "io.vardel.recorder", "account", account_}, "");
}

// Members are initialised in the order they are declared, and each step needs the one before: the
// backend takes the service, the token comes from the backend.
SignedInBackend::SignedInBackend()
    : port(service.listen()),
      backend(std::make_unique<devservice::FakeBackend>(service)),
      token(std::make_unique<KeyringToken>(backend->issue_token())) {}

std::function<bool(const std::string&)> reply_to(int id) {
  return [id](const std::string& line) {
    // Exceptions are off, so a line that is not JSON becomes a discarded value, fails is_object
    // and simply does not match.
    Json j = Json::parse(line, nullptr, false);
    return j.is_object() && j.contains("id") && j["id"] == id;
  };
}

}  // namespace vardel::test
