// The hand-over of a new token for stores that have no single operation of their own for it.
#include "auth/token_store.h"

#include "api/api_client.h"

namespace vardel {

Replacement TokenStore::replace(const std::string& token, const ReplaceWatch& watch) {
  auto previous = read();
  if (!previous) return {Replacement::Stored::No, std::nullopt, std::move(previous).error()};
  if (watch.abandon.stop_requested()) return {Replacement::Stored::No, std::nullopt, api_error::keychain_unavailable()};
  auto stored = store(token);
  if (!stored) return {Replacement::Stored::No, std::nullopt, std::move(stored).error()};
  return {Replacement::Stored::Yes, std::move(previous).value(), {}};
}

}  // namespace vardel
