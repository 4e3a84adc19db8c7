#pragma once
// WebKitWebDriver from the tests: a session that launches the WebDriver build of the program and
// runs scripts in its page, with the helpers such tests share.
#include <sys/types.h>

#include <httplib.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace vardel::test {

// A free TCP port on loopback.
int free_port();

// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid);

// Calls a command the way the page's bridge does; the reply as {status, type, text}.
inline constexpr const char* kInvoke = R"(
  const [command, body, done] = arguments;
  fetch('ipc://localhost/' + encodeURIComponent(command),
        {method: 'POST', headers: {'Content-Type': 'application/json'}, body})
    .then(async (r) => done({status: r.status, type: r.headers.get('content-type'), text: await r.text()}))
    .catch((e) => done({error: String(e)}));
)";


class WebDriver {
 public:
  explicit WebDriver(int port) : http_("127.0.0.1", port) {
    http_.set_connection_timeout(5, 0);
    http_.set_read_timeout(60, 0);
  }
  bool ready() { return static_cast<bool>(http_.Get("/status")); }
  Json request(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    auto r = method == "GET" ? http_.Get(path.c_str())
             : method == "DELETE"
                 ? http_.Delete(path.c_str())
                 : http_.Post(path.c_str(), body.dump(), "application/json");
    if (!r) return Json{{"transport_error", httplib::to_string(r.error())}};
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_discarded() ? Json{{"bad_body", r->body}} : j;
  }
  bool start(const std::string& binary) {
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array({"--automation"})}}}}}}}};
    Json r = request("POST", "/session", caps);
    if (!r.contains("value") || !r["value"].contains("sessionId")) {
      failure_ = r.dump();
      return false;
    }
    session_ = "/session/" + r["value"]["sessionId"].get<std::string>();
    return true;
  }
  Json navigate(const std::string& url) { return request("POST", session_ + "/url", {{"url", url}}); }
  // Scripts run in the page's frame with that index from now on; null: the top frame again.
  Json frame(const Json& id) { return request("POST", session_ + "/frame", {{"id", id}}); }
  Json url() { return request("GET", session_ + "/url")["value"]; }
  Json run(const std::string& script, const Json& args = Json::array()) {
    return request("POST", session_ + "/execute/sync", {{"script", script}, {"args", args}})["value"];
  }
  Json run_async(const std::string& script, const Json& args = Json::array()) {
    return request("POST", session_ + "/execute/async", {{"script", script}, {"args", args}})["value"];
  }
  void stop() {
    if (!session_.empty()) request("DELETE", session_);
    session_.clear();
  }
  const std::string& failure() const { return failure_; }

 private:
  httplib::Client http_;
  std::string session_, failure_;
};

}  // namespace vardel::test
