// The desktop token in the Secret Service (gnome-keyring, KWallet...).
// The item carries only the attributes service and account, so
// `secret-tool lookup service io.vardel.recorder account desktop-token` finds it.
//
// A locked keyring is unlocked when the service can ask the person for its password; an item
// that stays locked (the prompt was dismissed, could not appear, or ran out of time) cannot be
// read, replaced or removed, which is "keychain_unavailable" and never "no token".
#include <map>
#include <memory>

#include "api/api_client.h"
#include "auth/linux/secret_service_session.h"
#include "auth/token_store.h"

namespace vardel {

namespace {

using secret::Written;

constexpr const char* kItemLabel = "Vardel Recorder desktop token";
// The label of the keyring this store creates when the session has no default one yet.
constexpr const char* kDefaultCollectionLabel = "Default keyring";

class SecretTokenStore : public TokenStore {
 public:
  SecretTokenStore(std::string account, KeyringBounds bounds) : account_(std::move(account)), bounds_(bounds) {}

  Result<std::optional<std::string>> read() override {
    secret::Session s(bounds_, observer_);
    return read_in(s);
  }

  Result<std::optional<std::string>> read_in(secret::Session& s) {
    if (!s.open()) return api_error::keychain_unavailable();
    auto found = s.search(attributes());
    if (!found) return api_error::keychain_unavailable();
    std::string item;
    if (!found->unlocked.empty()) {
      item = found->unlocked.front();
    } else if (!found->locked.empty()) {
      item = found->locked.front();
      if (!s.unlock({item})) return api_error::keychain_unavailable();
    } else {
      return std::optional<std::string>();
    }
    auto secret = s.secret_of(item);
    if (!secret || !g_utf8_validate(secret->data(), static_cast<gssize>(secret->size()), nullptr))
      return api_error::keychain_unavailable();
    return std::optional<std::string>(std::move(*secret));
  }

  Result<void> store(const std::string& token) override {
    secret::Session s(bounds_, observer_);
    if (!s.open()) return api_error::keychain_unavailable();
    auto collection = s.default_collection();
    if (collection && *collection == "/") collection = s.create_default_collection(kDefaultCollectionLabel);
    if (!collection) return api_error::keychain_unavailable();
    auto locked = s.collection_locked(*collection);
    if (!locked) return api_error::keychain_unavailable();
    if (*locked && !s.unlock({*collection})) return api_error::keychain_unavailable();
    if (s.create_item(*collection, attributes(), kItemLabel, token) != Written::Yes)
      return api_error::keychain_unavailable();
    return ok();
  }

  // One conversation: find the item and the default keyring, unlock whatever of them is
  // locked with one prompt, read the item's token, then write the new one; nothing is written
  // when any step before fails or the sign-in is abandoned. A write still unanswered at the
  // bound is waited for a while longer; one never answered is read back to see what holds.
  Replacement replace(const std::string& token, const ReplaceWatch& watch) override {
    const Replacement not_stored{Replacement::Stored::No, std::nullopt, api_error::keychain_unavailable()};
    Written written = Written::No;
    std::optional<std::string> previous;
    {
      secret::Session s(bounds_, observer_);
      s.abandon_on(watch.abandon);
      if (!s.open()) return not_stored;
      auto found = s.search(attributes());
      if (!found) return not_stored;
      auto collection = s.default_collection();
      if (collection && *collection == "/") collection = s.create_default_collection(kDefaultCollectionLabel);
      if (!collection) return not_stored;
      auto collection_locked = s.collection_locked(*collection);
      if (!collection_locked) return not_stored;
      std::vector<std::string> locked = found->locked;
      if (*collection_locked) locked.push_back(*collection);
      if (!locked.empty() && !s.unlock(locked)) return not_stored;
      const auto& items = found->unlocked.empty() ? found->locked : found->unlocked;
      if (!items.empty()) {
        auto secret = s.secret_of(items.front());
        if (!secret || !g_utf8_validate(secret->data(), static_cast<gssize>(secret->size()), nullptr)) return not_stored;
        previous = std::move(*secret);
      }
      if (watch.abandon.stop_requested()) return not_stored;
      const secret::LateWrite late{kLateWriteLimit, &watch.overdue};
      written = s.create_item(*collection, attributes(), kItemLabel, token, &late);
    }
    if (written == Written::Yes) return {Replacement::Stored::Yes, std::move(previous), {}};
    if (written == Written::No) return not_stored;
    // Never answered: what the keyring holds now tells.
    secret::Session again(bounds_, observer_);
    auto now = read_in(again);
    if (now && now.value() == token) return {Replacement::Stored::Yes, std::move(previous), {}};
    if (now) return not_stored;
    return {Replacement::Stored::Unknown, std::nullopt, api_error::keychain_unavailable()};
  }

  void observe_prompts(std::function<void(bool)> observer) override { observer_ = std::move(observer); }

  Result<void> remove() override {
    secret::Session s(bounds_, observer_);
    if (!s.open()) return api_error::keychain_unavailable();
    auto found = s.search(attributes());
    if (!found) return api_error::keychain_unavailable();
    if (!found->locked.empty() && !s.unlock(found->locked)) return api_error::keychain_unavailable();
    for (const auto* list : {&found->unlocked, &found->locked})
      for (const auto& item : *list)
        if (!s.delete_item(item)) return api_error::keychain_unavailable();
    return ok();
  }

 private:
  // No schema: a schema would add its name as a third attribute ("xdg:schema").
  std::map<std::string, std::string> attributes() const {
    return {{"service", kTokenService}, {"account", account_}};
  }

  std::string account_;
  KeyringBounds bounds_;
  std::function<void(bool)> observer_;
};

}  // namespace

std::shared_ptr<TokenStore> make_system_token_store(const std::string& account, KeyringBounds bounds) {
  return std::make_shared<SecretTokenStore>(account, bounds);
}

}  // namespace vardel
