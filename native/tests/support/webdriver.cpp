/*
 * Gives tests a free loopback port, the direct children of a process, and a WebDriver session
 * controlled through JSON over HTTP. The two process helpers stand alone, while the session
 * methods share one HTTP client and the session path that start() stores and stop() clears.
 * Commands pass through request(), whose failures come back as JSON for the caller to inspect.
 * Scripts supply the page's text and element centres, which a caller can turn into real pointer
 * clicks.
 */
#include "support/webdriver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/x_display.h"

namespace vardel::test {

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays zero from the initialiser, which asks the kernel to pick an unused one at bind.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Reads back the port the kernel picked; closing the socket afterwards lets another process bind
  // that number.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t p = std::atoi(e->d_name);
    // Names in /proc that are not process ids, such as "self" or "..", convert to 0 and are
    // skipped.
    if (p <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name sits in parentheses and may itself hold spaces or parentheses, so the last
    // one marks its end: "42 (a) b) S 7" leaves "S 7", state S and parent 7.
    auto close_paren = line.rfind(')');
    // A process that ended since the directory was read gives an empty line and is passed over.
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == pid) out.push_back(p);
  }
  closedir(d);
  return out;
}

namespace {

// An XPath string literal of s (XPath 1.0 has no escapes: concat() when s holds both quotes).
std::string xpath_literal(const std::string& s) {
  if (s.find('\'') == std::string::npos) return "'" + s + "'";
  if (s.find('"') == std::string::npos) return "\"" + s + "\"";
  std::string out = "concat(";
  std::size_t start = 0;
  // Each turn emits the piece before a single quote and then the quote itself in double quotes;
  // the text after the last one is added on return.
  for (std::size_t q; (q = s.find('\'', start)) != std::string::npos; start = q + 1)
    out += "'" + s.substr(start, q - start) + "', \"'\", ";
  return out + "'" + s.substr(start) + "')";
}

}  // namespace

WebDriver::WebDriver(int port) : http_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
  http_->set_connection_timeout(5, 0);
  http_->set_read_timeout(60, 0);
}

// Defined here, where httplib::Client is a complete type, as the unique_ptr needs; it sends no
// DELETE, so ending the session is left to stop().
WebDriver::~WebDriver() = default;

bool WebDriver::ready() { return static_cast<bool>(http_->Get("/status")); }

Json WebDriver::request(const std::string& method, const std::string& path, const Json& body) {
  auto r = method == "GET"      ? http_->Get(path.c_str())
           : method == "DELETE" ? http_->Delete(path.c_str())
                                : http_->Post(path.c_str(), body.dump(), "application/json");
  // No HTTP response at all; an HTTP error status still counts as a response, and its JSON body is
  // passed on below.
  if (!r) return Json{{"transport_error", httplib::to_string(r.error())}};
  Json j = Json::parse(r->body, nullptr, false);
  return j.is_discarded() ? Json{{"bad_body", r->body}} : j;
}

bool WebDriver::start(const std::string& binary, const Json& args) {
  Json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  Json r = request("POST", "/session", caps);
  if (!r.contains("value") || !r["value"].is_object() || !r["value"].contains("sessionId")) {
    failure_ = r.dump();
    return false;
  }
  // Set on success alone, so after a failed first start() it stays empty and stop() has nothing to
  // end.
  session_ = "/session/" + r["value"]["sessionId"].get<std::string>();
  return true;
}

// The driver remembers the chosen frame, so it also governs text(), click_element() and
// centre_of(), whose coordinates are then relative to that frame's own view.
Json WebDriver::frame(const Json& id) { return request("POST", session_ + "/frame", {{"id", id}}); }

void WebDriver::stop() {
  if (!session_.empty()) request("DELETE", session_);
  session_.clear();
}

Json WebDriver::navigate(const std::string& url) { return request("POST", session_ + "/url", {{"url", url}}); }
Json WebDriver::url() { return request("GET", session_ + "/url")["value"]; }

Json WebDriver::run(const std::string& script, const Json& args) {
  return request("POST", session_ + "/execute/sync", {{"script", script}, {"args", args}})["value"];
}

Json WebDriver::run_async(const std::string& script, const Json& args) {
  return request("POST", session_ + "/execute/async", {{"script", script}, {"args", args}})["value"];
}

std::string WebDriver::text() {
  // A document may have no body yet while loading, and then counts as empty text.
  Json t = run("return document.body ? document.body.innerText : '';");
  return t.is_string() ? t.get<std::string>() : std::string();
}

std::optional<std::string> WebDriver::click_element(const std::string& xpath) {
  Json found = request("POST", session_ + "/element", {{"using", "xpath"}, {"value", xpath}});
  const char* key = "element-6066-11e4-a52e-4f735466cecf";
  // When nothing matches, the driver's error object lacks this key and the full reply is returned
  // as the reason.
  if (!found.contains("value") || !found["value"].is_object() || !found["value"].contains(key)) return found.dump();
  Json r = request("POST", session_ + "/element/" + found["value"][key].get<std::string>() + "/click");
  if (!r.contains("value") || (r["value"].is_object() && r["value"].contains("error"))) return r.dump();
  return std::nullopt;
}

std::string WebDriver::button_xpath(const std::string& name) {
  const std::string n = xpath_literal(name);
  // Text is compared whole after trimming and collapsing white space, so "Sign in" does not match
  // "Sign in again"; the label must be equal as it stands.
  return "(//button|//*[@role='button' or @role='menuitem' or @role='option'])"
         "[normalize-space(.)=" + n + " or @aria-label=" + n + "]";
}

std::optional<std::pair<int, int>> WebDriver::centre_of(const std::string& xpath) {
  // Disabled matches and those without area are passed over for a later one. A box at left 10 with
  // width 25 gives x 23, as 22.5 rounds up.
  Json r = run(R"(
    const found = document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    for (let i = 0; i < found.snapshotLength; i++) {
      const e = found.snapshotItem(i);
      if (e.disabled || e.getAttribute('aria-disabled') === 'true' || e.hasAttribute('data-disabled')) continue;
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    }
    return null;)",
                 Json::array({xpath}));
  if (!r.is_array() || r.size() != 2) return std::nullopt;
  return std::make_pair(r[0].get<int>(), r[1].get<int>());
}

bool WebDriver::wait_text(const std::string& wanted, std::chrono::milliseconds timeout) {
  // The text is read afresh about every 100 ms, so a page still loading or changing is picked up.
  return eventually([&] { return text().find(wanted) != std::string::npos; }, timeout,
                    std::chrono::milliseconds(100));
}

}  // namespace vardel::test
