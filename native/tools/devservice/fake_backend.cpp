/*
 * Answers sign-in and recording-session requests from one shared State, which the route handlers
 * and the public methods reach under the same mutex. A sign-in is a chain: a link is created,
 * approved through the browser form or approve(), then redeemed for a desktop token. That token
 * opens recording sessions, and each session has an access token of its own that the later session
 * calls must send. Changes are saved while the lock is still held, and a kept state is loaded
 * before the first route is registered.
 */
#include "devservice/fake_backend.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace vardel::devservice {

namespace {

Reply unauthorized() { return Reply::json(401, Json{{"code", "unauthorized"}}); }

}  // namespace

// service is a plain pointer, so the DevService must outlive the calls that ask it for its url().
struct FakeBackend::State {
  // Both flags start false and only ever turn true. Links are not erased, so used and expired ones
  // stay in the map and in the saved state.
  struct Link {
    std::string poll_secret, user_code, device_name;
    bool approved = false, used = false;
    std::chrono::system_clock::time_point expires;  // a wall-clock time, so that it can be kept
  };
  struct Token {
    std::string device_name;
  };
  FakeBackendOptions options;
  DevService* service;
  mutable std::mutex mu;
  std::map<std::string, Link> links;
  std::string latest_link;
  std::map<std::string, Token> tokens;
  // A record of revoked tokens in the order of revocation. Whether a token is valid depends on
  // tokens alone.
  std::vector<std::string> revoked;
  std::map<std::string, std::string> sessions;  // id -> access token
  std::optional<std::string> next_token;

  // Asked when a link is created, so the service's url() is not needed while the backend is being
  // constructed.
  std::string frontend() const { return options.frontend_url.empty() ? service->url() : options.frontend_url; }

  Json account(const Token& t) const {
    Json j{{"user_id", "user-1"}, {"organization_id", "org-1"}};
    j["workspace_name"] = options.workspace_name ? Json(*options.workspace_name) : Json(nullptr);
    j["device_name"] = t.device_name;
    return j;
  }

  // The state kept across runs: everything but the next-token knob of the tests.
  Json to_json() const {
    // Started as objects so that empty maps are saved as {} and not as null.
    Json l = Json::object(), t = Json::object();
    // Expiry is cut to whole seconds: a link that expires at 1000.7 is saved as 1000, so after a
    // reload it ends up to a second earlier.
    for (const auto& [id, link] : links)
      l[id] = Json{{"poll_secret", link.poll_secret}, {"user_code", link.user_code}, {"device_name", link.device_name},
                   {"approved", link.approved}, {"used", link.used},
                   {"expires_at", std::chrono::duration_cast<std::chrono::seconds>(link.expires.time_since_epoch()).count()}};
    for (const auto& [token, info] : tokens) t[token] = Json{{"device_name", info.device_name}};
    return Json{{"links", l}, {"latest_link", latest_link}, {"tokens", t}, {"revoked", revoked}, {"sessions", sessions}};
  }
  // A missing key or a value of the wrong type throws a Json exception, which the constructor
  // turns into its own error. Takes no lock, because no handler exists yet when it runs.
  void load(const Json& j) {
    for (const auto& [id, l] : j.at("links").items())
      links[id] = Link{l.at("poll_secret").get<std::string>(), l.at("user_code").get<std::string>(),
                       l.at("device_name").get<std::string>(), l.at("approved").get<bool>(), l.at("used").get<bool>(),
                       std::chrono::system_clock::time_point(std::chrono::seconds(l.at("expires_at").get<std::int64_t>()))};
    latest_link = j.at("latest_link").get<std::string>();
    for (const auto& [token, info] : j.at("tokens").items()) tokens[token] = {info.at("device_name").get<std::string>()};
    revoked = j.at("revoked").get<std::vector<std::string>>();
    sessions = j.at("sessions").get<std::map<std::string, std::string>>();
  }
  // Called with mu held after every change, so the saves come in the order of the changes.
  void persist() const {
    if (options.store) options.store->save("backend", to_json());
  }

  // Serves all the calls on an existing session. An unknown id gives 404 before the token is
  // looked at; a missing header compares unequal to the stored token and so gives 401.
  Reply session_call(const Call& call) {
    std::lock_guard lock(mu);
    auto it = sessions.find(call.captures.at(0));
    if (it == sessions.end()) return Reply::json(404, Json{{"code", "not_found"}});
    if (call.header("X-Recording-Token") != it->second) return unauthorized();
    // Only DELETE changes anything. Pause, resume, clock, events and stop just get the 204, so
    // there is nothing to save for them.
    if (call.method == "DELETE") {
      sessions.erase(it);
      persist();
    }
    return Reply::empty(204);
  }
};

FakeBackend::FakeBackend(DevService& service, FakeBackendOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->service = &service;
  if (state_->options.store) {
    const Json kept = state_->options.store->section("backend");
    // Only Json exceptions are reworded here; whatever section() throws passes through as it is.
    try {
      if (!kept.is_null()) state_->load(kept);
    } catch (const Json::exception& e) {
      throw std::runtime_error("the kept state of the backend does not read: " + std::string(e.what()));
    }
  }
  // The handlers capture this copy and not the FakeBackend, so they can still run after that
  // object is destroyed.
  auto st = state_;

  service.route("POST", "/api/desktop/links", [st](const Call& call) {
    Json body = call.body_json();
    if (!body.is_object() || !body.contains("device_name") || !body["device_name"].is_string())
      return Reply::json(400, Json{{"code", "bad_request"}});
    std::lock_guard lock(st->mu);
    std::string id = "link-" + random_hex(6);
    State::Link link;
    link.poll_secret = random_hex(16);
    link.user_code = random_hex(2) + "-" + random_hex(2);
    link.device_name = body["device_name"].get<std::string>();
    link.expires = std::chrono::system_clock::now() + std::chrono::seconds(st->options.expires_in_seconds);
    st->links[id] = link;
    st->latest_link = id;
    st->persist();
    // The connect URL carries the link id and the user code but not the poll secret, which redeem
    // asks for.
    return Reply::json(201, Json{{"link_id", id},
                                 {"poll_secret", link.poll_secret},
                                 {"user_code", link.user_code},
                                 {"connect_url", st->frontend() + "/desktop/connect?link=" + id + "&code=" + link.user_code},
                                 {"poll_interval_seconds", st->options.poll_interval_seconds},
                                 {"expires_in_seconds", st->options.expires_in_seconds}});
  });

  service.route("POST", "/api/desktop/links/*/redeem", [st](const Call& call) {
    Json body = call.body_json();
    std::lock_guard lock(st->mu);
    auto it = st->links.find(call.captures.at(0));
    // Expiry counts for approved links too: with 600 seconds, a link made at 12:00:00 is refused
    // from 12:10:00 on, with the same answer as an unknown id.
    if (it == st->links.end() || std::chrono::system_clock::now() >= it->second.expires)
      return Reply::json(404, Json{{"code", "expired"}});
    auto& link = it->second;
    // is_object() must come first, because value() throws on anything that is not an object.
    if (!body.is_object() || body.value("poll_secret", std::string()) != link.poll_secret)
      return Reply::json(403, Json{{"code", "bad_secret"}});
    if (link.used) return Reply::json(409, Json{{"code", "already_used"}});
    if (!link.approved) return Reply::json(202, Json{{"status", "pending"}});
    // Checked and set under one lock, so of two redeems arriving together one gets the token and
    // the other 409.
    link.used = true;
    // next_token is not used up here. A second redeem that hands it out writes the same map entry,
    // and the later device name replaces the earlier one.
    std::string token = st->next_token ? *st->next_token : "dt_" + random_hex(24);
    st->tokens[token] = {link.device_name};
    st->persist();
    Json j{{"token", token}, {"user_id", "user-1"}, {"organization_id", "org-1"}};
    j["workspace_name"] = st->options.workspace_name ? Json(*st->options.workspace_name) : Json(nullptr);
    return Reply::json(200, j);
  });

  service.route("GET", "/api/desktop/me", [st](const Call& call) {
    auto token = bearer(call);
    std::lock_guard lock(st->mu);
    // A missing token takes the same path as an unknown one, through end().
    auto it = token ? st->tokens.find(*token) : st->tokens.end();
    if (it == st->tokens.end()) return unauthorized();
    return Reply::json(200, st->account(it->second));
  });

  service.route("DELETE", "/api/desktop/tokens/current", [st](const Call& call) {
    auto token = bearer(call);
    std::lock_guard lock(st->mu);
    auto it = token ? st->tokens.find(*token) : st->tokens.end();
    if (it == st->tokens.end()) return unauthorized();
    // Sessions opened with this token are left alone and go on working with their own access
    // tokens. Revoking the same token again gives 401.
    st->tokens.erase(it);
    st->revoked.push_back(*token);
    st->persist();
    return Reply::empty(204);
  });

  service.route("POST", "/api/desktop/sessions", [st](const Call& call) {
    auto token = bearer(call);
    std::lock_guard lock(st->mu);
    if (!token || !st->tokens.count(*token)) return unauthorized();
    std::string id = "ses-" + random_hex(8);
    std::string access = "rt_" + random_hex(16);
    st->sessions[id] = access;
    st->persist();
    // The start time is a constant, the same for every session.
    return Reply::json(201, Json{{"id", id}, {"status", "recording"}, {"started_at", "2026-01-05T09:03:07Z"},
                                 {"access_token", access}});
  });

  auto session = [st](const Call& call) { return st->session_call(call); };
  service.route("DELETE", "/api/recording/sessions/*", session);
  for (const char* suffix : {"pause", "resume", "clock", "events", "stop"})
    service.route("POST", std::string("/api/recording/sessions/*/") + suffix, session);

  // Shows the page without looking the link up; an unknown link comes to light on approval. Both
  // values come from the URL, so they are escaped: a quote in link would otherwise end the value
  // attribute.
  service.route("GET", "/desktop/connect", [st](const Call& call) {
    std::string link = call.query("link").value_or("");
    std::string code = call.query("code").value_or("");
    return Reply::html(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Connect Vardel Recorder</title></head><body>"
        "<h1>Connect Vardel Recorder</h1><p>Check that the recorder shows the code <strong id=\"code\">" +
        html_escape(code) +
        "</strong>.</p><form method=\"post\" action=\"/desktop/connect/approve\">"
        "<input type=\"hidden\" name=\"link\" value=\"" +
        html_escape(link) + "\"><button id=\"approve\" type=\"submit\">Approve</button></form></body></html>");
  });

  service.route("POST", "/desktop/connect/approve", [st](const Call& call) {
    std::string link;
    auto pos = call.body.find("link=");
    // For "link=link-ab&x=1" the name starts at 0 and the & is at 12, so 7 characters are taken
    // from 5: "link-ab". Without an & the count becomes huge and substr stops at the end of the
    // body.
    if (pos != std::string::npos) link = percent_decode(call.body.substr(pos + 5, call.body.find('&', pos) - pos - 5));
    std::lock_guard lock(st->mu);
    auto it = st->links.find(link);
    if (it == st->links.end()) return Reply::html("<!doctype html><p>This link is not known or has expired.</p>");
    it->second.approved = true;
    st->persist();
    return Reply::html("<!doctype html><p id=\"approved\">Approved. You can go back to Vardel Recorder.</p>");
  });
}

// Has the effect of the form's handler; approving a link twice does no harm and returns true
// again.
bool FakeBackend::approve(const std::string& link_id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->links.find(link_id);
  if (it == state_->links.end()) return false;
  it->second.approved = true;
  state_->persist();
  return true;
}

std::optional<std::string> FakeBackend::latest_link_id() const {
  std::lock_guard lock(state_->mu);
  if (state_->latest_link.empty()) return std::nullopt;
  return state_->latest_link;
}

// Skips the link steps and pays no heed to next_token.
std::string FakeBackend::issue_token(const std::string& device_name) {
  std::lock_guard lock(state_->mu);
  std::string token = "dt_" + random_hex(24);
  state_->tokens[token] = {device_name};
  state_->persist();
  return token;
}

bool FakeBackend::token_valid(const std::string& token) const {
  std::lock_guard lock(state_->mu);
  return state_->tokens.count(token) != 0;
}

std::vector<std::string> FakeBackend::revoked_tokens() const {
  std::lock_guard lock(state_->mu);
  return state_->revoked;
}

std::optional<std::string> FakeBackend::session_token(const std::string& session_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second;
}

// nullopt brings the random tokens back.
void FakeBackend::set_next_token(std::optional<std::string> token) {
  std::lock_guard lock(state_->mu);
  state_->next_token = std::move(token);
}

}  // namespace vardel::devservice
