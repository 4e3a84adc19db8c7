#pragma once
// WebKitWebDriver from the tests: a session that launches the WebDriver build of the program and
// runs scripts in its page, the page's text, and where its elements are, so that a test can click
// them with the real pointer. (WebDriver's own element click waits for the page to settle, which
// never happens when the click hides the window.)
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace httplib {
class Client;
}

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
  explicit WebDriver(int port);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  bool ready();
  // A session with binary started with these arguments; failure() says why it did not start.
  bool start(const std::string& binary, const Json& args = Json::array({"--automation"}));
  void stop();
  const std::string& failure() const { return failure_; }

  Json request(const std::string& method, const std::string& path, const Json& body = Json::object());
  Json navigate(const std::string& url);
  // Scripts run in the page's frame with that index from now on; null: the top frame again.
  Json frame(const Json& id);
  Json url();
  Json run(const std::string& script, const Json& args = Json::array());
  Json run_async(const std::string& script, const Json& args = Json::array());

  // The visible text of the page (empty when the page does not answer).
  std::string text();
  // The centre, in the page's CSS pixels from the view's top left corner, of the first element
  // that the XPath expression finds and that is shown and enabled; nothing when there is none.
  std::optional<std::pair<int, int>> centre_of(const std::string& xpath);
  // WebDriver's own click on the first element xpath finds: works in a hidden window, but its
  // answer waits for the page to draw again. The WebDriver error, or nothing.
  std::optional<std::string> click_element(const std::string& xpath);
  // The XPath of the buttons (and menu items) whose text or accessible label is name.
  static std::string button_xpath(const std::string& name);
  // Waits until the page's visible text holds text.
  bool wait_text(const std::string& text, std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<httplib::Client> http_;
  std::string session_, failure_;
};

}  // namespace vardel::test
