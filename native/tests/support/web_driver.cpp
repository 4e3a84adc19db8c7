/*
 * Drives a browser session by sending WebDriver commands as JSON over HTTP to a driver on
 * loopback. Page operations build on request(), which turns transport and parse failures into JSON
 * objects without a "value" member, so callers detect failure by looking at the reply. start()
 * must succeed first, because it stores the session path that the later commands put before their
 * own. Text and element positions come from scripts run in the page, and wait_text() polls that
 * text.
 */
#include "support/web_driver.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/x_display.h"

namespace vardel::test {

namespace {

// An XPath string literal of s (XPath 1.0 has no escapes: concat() when s holds both quotes).
std::string xpath_literal(const std::string& s) {
  if (s.find('\'') == std::string::npos) return "'" + s + "'";
  if (s.find('"') == std::string::npos) return "\"" + s + "\"";
  // With both quote kinds, the string is cut at its single quotes: a'b"c becomes concat('a', "'",
  // 'b"c').
  std::string out = "concat(";
  std::size_t start = 0;
  for (std::size_t q; (q = s.find('\'', start)) != std::string::npos; start = q + 1)
    out += "'" + s.substr(start, q - start) + "', \"'\", ";
  return out + "'" + s.substr(start) + "')";
}

}  // namespace

WebDriverClient::WebDriverClient(int port) : http_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
  // Connecting fails fast, while a reply may take up to a minute, since starting a session or
  // running a script can be slow.
  http_->set_connection_timeout(5, 0);
  http_->set_read_timeout(60, 0);
}

WebDriverClient::~WebDriverClient() = default;

bool WebDriverClient::ready() { return static_cast<bool>(http_->Get("/status")); }

WdJson WebDriverClient::request(const std::string& method, const std::string& path, const WdJson& body) {
  auto r = method == "GET"      ? http_->Get(path.c_str())
           : method == "DELETE" ? http_->Delete(path.c_str())
                                : http_->Post(path.c_str(), body.dump(), "application/json");
  if (!r) return WdJson{{"transport_error", httplib::to_string(r.error())}};
  // Exceptions are off, so a body that is not JSON gives a discarded value, which is wrapped with
  // the raw text for diagnosis.
  WdJson j = WdJson::parse(r->body, nullptr, false);
  return j.is_discarded() ? WdJson{{"bad_body", r->body}} : j;
}

bool WebDriverClient::start(const std::string& binary, const WdJson& args) {
  WdJson caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  WdJson r = request("POST", "/session", caps);
  if (!r.contains("value") || !r["value"].is_object() || !r["value"].contains("sessionId")) {
    // The whole reply is kept, so failure() shows a driver error as well as a transport error.
    failure_ = r.dump();
    return false;
  }
  session_ = "/session/" + r["value"]["sessionId"].get<std::string>();
  return true;
}

void WebDriverClient::stop() {
  if (!session_.empty()) request("DELETE", session_);
  // Cleared even if the DELETE failed, so a second stop() sends nothing.
  session_.clear();
}

WdJson WebDriverClient::navigate(const std::string& url) { return request("POST", session_ + "/url", {{"url", url}}); }
// When the reply has no "value", indexing this temporary object adds a null one, so callers
// receive null.
WdJson WebDriverClient::url() { return request("GET", session_ + "/url")["value"]; }

WdJson WebDriverClient::run(const std::string& script, const WdJson& args) {
  return request("POST", session_ + "/execute/sync", {{"script", script}, {"args", args}})["value"];
}

WdJson WebDriverClient::run_async(const std::string& script, const WdJson& args) {
  // The driver appends a callback to the script's arguments, and the reply comes once the script
  // calls it.
  return request("POST", session_ + "/execute/async", {{"script", script}, {"args", args}})["value"];
}

std::string WebDriverClient::text() {
  WdJson t = run("return document.body ? document.body.innerText : '';");
  return t.is_string() ? t.get<std::string>() : std::string();
}

std::optional<std::string> WebDriverClient::click_element(const std::string& xpath) {
  WdJson found = request("POST", session_ + "/element", {{"using", "xpath"}, {"value", xpath}});
  // The WebDriver standard's fixed key under which an element reference is returned.
  const char* key = "element-6066-11e4-a52e-4f735466cecf";
  if (!found.contains("value") || !found["value"].is_object() || !found["value"].contains(key)) return found.dump();
  WdJson r = request("POST", session_ + "/element/" + found["value"][key].get<std::string>() + "/click");
  // A successful click answers with a null value; an object holding "error" is a failure.
  if (!r.contains("value") || (r["value"].is_object() && r["value"].contains("error"))) return r.dump();
  return std::nullopt;
}

std::string WebDriverClient::button_xpath(const std::string& name) {
  const std::string n = xpath_literal(name);
  // The parentheses make the name test apply to both halves of the union, not just the second.
  return "(//button|//*[@role='button' or @role='menuitem' or @role='option'])"
         "[normalize-space(.)=" + n + " or @aria-label=" + n + "]";
}

std::optional<std::pair<int, int>> WebDriverClient::centre_of(const std::string& xpath) {
  WdJson r = run(R"(
    const found = document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    for (let i = 0; i < found.snapshotLength; i++) {
      const e = found.snapshotItem(i);
      if (e.disabled || e.getAttribute('aria-disabled') === 'true' || e.hasAttribute('data-disabled')) continue;
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    }
    return null;)",
                 WdJson::array({xpath}));
  // A script error arrives as an object and a lost connection as null, so both end as nothing
  // found.
  if (!r.is_array() || r.size() != 2) return std::nullopt;
  return std::make_pair(r[0].get<int>(), r[1].get<int>());
}

bool WebDriverClient::wait_text(const std::string& wanted, std::chrono::milliseconds timeout) {
  // A failed read gives empty text and polling goes on; an empty wanted string matches at once.
  return eventually([&] { return text().find(wanted) != std::string::npos; }, timeout,
                    std::chrono::milliseconds(100));
}

}  // namespace vardel::test
