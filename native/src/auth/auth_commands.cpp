// The sign-in commands, the application's AuthHost, and the set-up step that registers Auth.
#include "auth/auth_setup.h"
#include "framework/app.h"
#include "framework/dispatcher.h"
#include "framework/ui_state.h"

namespace vardel {

namespace {

class AppAuthHost : public AuthHost {
 public:
  explicit AppAuthHost(App& app) : app_(app) {}

  std::optional<std::string> open_url(const std::string& url) override {
    auto r = app_.host().open_url(url);
    if (r) return std::nullopt;
    // An empty optional means success, so an error without a message still needs some text here.
    return r.error().message.empty() ? std::string("the browser did not open") : r.error().message;
  }

  void signed_in(const std::optional<std::string>& workspace_name) override {
    app_.emit("auth://signed-in", Json{{"workspace_name", workspace_name ? Json(*workspace_name) : Json(nullptr)}});
    refresh_controls(app_);
  }

  void failed(const std::string& code) override { app_.emit("auth://failed", Json{{"code", code}}); }
  void saving() override { app_.emit("auth://saving", Json(nullptr)); }
  void keyring_prompt(bool open) override { app_.emit("auth://keyring-prompt", Json{{"open", open}}); }

 private:
  App& app_;
};

}  // namespace

std::shared_ptr<AuthHost> make_app_auth_host(App& app) { return std::make_shared<AppAuthHost>(app); }

void register_auth(App& app, ApiClient client, std::string frontend_url, std::shared_ptr<TokenStore> store) {
  auto host = make_app_auth_host(app);
  // The observer copies host, and this must come before the next statement, which moves both store
  // and host away.
  store->observe_prompts([host](bool open) { host->keyring_prompt(open); });
  auto shared = std::make_shared<AuthShared>(std::move(client), std::move(store), std::move(host), app.runtime());
  app.manage(std::make_shared<Auth>(Auth{std::move(frontend_url), std::chrono::seconds(1), std::move(shared)}));
}

void register_auth_commands(Dispatcher& d) {
  d.add("sign_in_start", [](App& app, const Args&) { return sign_in_start_task(app.state<Auth>()); });
  d.add("sign_in_cancel", [](App& app, const Args&) -> Result<Json> {
    sign_in_cancel_task(app.state<Auth>());
    return Json(nullptr);
  });
  d.add("current_account", [](App& app, const Args&) { return current_account_task(app, app.state<Auth>()); });
  d.add("sign_out", [](App& app, const Args&) { return sign_out_task(app, app.state<Auth>()); });
  d.add("reopen_sign_in", [](App& app, const Args&) -> Result<Json> {
    auto r = reopen_sign_in(app.state<Auth>());
    // A failure goes back as the command's error; success carries no value, hence the null below.
    if (!r) return std::move(r).error();
    return Json(nullptr);
  });
}

}  // namespace vardel
