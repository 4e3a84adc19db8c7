// The desktop token in the Secret Service (gnome-keyring, KWallet...) through libsecret.
// The item carries only the attributes service and account, so
// `secret-tool lookup service io.vardel.recorder account desktop-token` finds it.
#include <libsecret/secret.h>

#include <memory>

#include "api/api_client.h"
#include "auth/token_store.h"

namespace vardel {

namespace {

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct TableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;
using TablePtr = std::unique_ptr<GHashTable, TableDeleter>;

// No schema: a schema would add its name as a third attribute ("xdg:schema").
class SecretTokenStore : public TokenStore {
 public:
  explicit SecretTokenStore(std::string account) : account_(std::move(account)) {}

  Result<std::optional<std::string>> read() override {
    GError* raw = nullptr;
    auto attrs = attributes();
    ValuePtr value(secret_service_lookup_sync(nullptr, nullptr, attrs.get(), nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return api_error::keychain_unavailable();
    if (!value) return std::optional<std::string>();
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    if (!data || !g_utf8_validate(data, static_cast<gssize>(size), nullptr)) return api_error::keychain_unavailable();
    return std::optional<std::string>(std::string(data, size));
  }

  Result<void> store(const std::string& token) override {
    GError* raw = nullptr;
    auto attrs = attributes();
    ValuePtr value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
    gboolean stored = secret_service_store_sync(nullptr, nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                "Vardel Recorder desktop token", value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error || !stored) return api_error::keychain_unavailable();
    return ok();
  }

  Result<void> remove() override {
    GError* raw = nullptr;
    auto attrs = attributes();
    // FALSE without an error: there was nothing to remove.
    secret_service_clear_sync(nullptr, nullptr, attrs.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return api_error::keychain_unavailable();
    return ok();
  }

 private:
  TablePtr attributes() const {
    TablePtr t(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
    g_hash_table_insert(t.get(), const_cast<char*>("service"), g_strdup(kTokenService));
    g_hash_table_insert(t.get(), const_cast<char*>("account"), g_strdup(account_.c_str()));
    return t;
  }

  std::string account_;
};

}  // namespace

std::shared_ptr<TokenStore> make_system_token_store(const std::string& account) {
  return std::make_shared<SecretTokenStore>(account);
}

}  // namespace vardel
