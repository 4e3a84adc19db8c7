#pragma once
// A small WebDriver client for WebKitWebDriver on loopback: a session with the program's
// WebDriver build, scripts in the page, its text, and where its elements are, so that a test
// can click them with the real pointer. (WebDriver's own element click waits for the page to
// settle, which never happens when the click hides the window.)
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
class Client;
}

namespace vardel::test {

using WdJson = nlohmann::ordered_json;

class WebDriverClient {
 public:
  explicit WebDriverClient(int port);
  ~WebDriverClient();
  WebDriverClient(const WebDriverClient&) = delete;
  WebDriverClient& operator=(const WebDriverClient&) = delete;

  bool ready();
  // A session with binary started with these arguments; failure() says why it did not start.
  bool start(const std::string& binary, const WdJson& args);
  void stop();
  const std::string& failure() const { return failure_; }

  WdJson request(const std::string& method, const std::string& path, const WdJson& body = WdJson::object());
  WdJson navigate(const std::string& url);
  WdJson url();
  WdJson run(const std::string& script, const WdJson& args = WdJson::array());
  WdJson run_async(const std::string& script, const WdJson& args = WdJson::array());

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
