#pragma once
// FakeBackend: default handlers on a DevService that behave like the backend API and the web
// application's sign-in page: device links (create, redeem, approve in the browser), desktop
// tokens (me, revoke), and recording sessions (create, pause, resume, clock, events, stop,
// delete). Scripted replies on the same routes take precedence (see dev_service.h).
//
// Routes:
//   POST   /api/desktop/links                {"device_name"} -> 201 link (connect_url on frontend_url)
//   POST   /api/desktop/links/*/redeem       {"poll_secret"} -> 202 pending | 200 token | 404 | 409
//   GET    /api/desktop/me                   bearer -> 200 account | 401
//   DELETE /api/desktop/tokens/current       bearer -> 204 | 401
//   POST   /api/desktop/sessions             bearer -> 201 session | 401
//   DELETE /api/recording/sessions/*         X-Recording-Token -> 204 | 401 | 404
//   POST   /api/recording/sessions/*/{pause,resume,clock,events,stop}  likewise
//   GET    /desktop/connect?link=..&code=..  the page with the approve button
//   POST   /desktop/connect/approve          form link=.. -> approves the link
//
// With a StateStore in the options, the state read from it is the starting state and every
// change is saved to it (state_store.h); the constructor throws std::runtime_error when the
// kept state does not read.
//
// Threads: any; the state has its own lock and lives as long as the longest holder (the
// service's handlers hold it too).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devservice/dev_service.h"
#include "devservice/state_store.h"

namespace vardel::devservice {

struct FakeBackendOptions {
  std::string frontend_url;  // base of the connect pages; the service's own url() when empty
  std::uint64_t poll_interval_seconds = 1;
  std::uint64_t expires_in_seconds = 600;
  std::optional<std::string> workspace_name = std::string("Test Workspace");
  // Where links, tokens and sessions are kept across runs (section "backend"); none: in memory.
  std::shared_ptr<StateStore> store;
};

class FakeBackend {
 public:
  FakeBackend(DevService& service, FakeBackendOptions options = {});

  // Approves a waiting link as the person in the browser would; false when there is none.
  bool approve(const std::string& link_id);
  std::optional<std::string> latest_link_id() const;
  // A valid desktop token, as a completed sign-in would have issued.
  std::string issue_token(const std::string& device_name = "Test device");
  bool token_valid(const std::string& token) const;
  std::vector<std::string> revoked_tokens() const;
  // The access token of a live recording session, or nothing.
  std::optional<std::string> session_token(const std::string& session_id) const;
  // Makes every later redeem of an approved link hand out this token (the same token twice).
  void set_next_token(std::optional<std::string> token);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vardel::devservice
