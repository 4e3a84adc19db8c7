#pragma once
// The set-up step of sign-in: registers Auth (managed state) for the running application.
#include <memory>
#include <string>

#include "auth/auth.h"

namespace vardel {

class App;
class Dispatcher;

// Auth with the client (no token), the token store, the application's AuthHost, the web
// application's address and a poll unit of 1 second.
void register_auth(App& app, ApiClient client, std::string frontend_url, std::shared_ptr<TokenStore> store);

void register_auth_commands(Dispatcher& d);

}  // namespace vardel
