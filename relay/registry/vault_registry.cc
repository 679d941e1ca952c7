/*
 * Supplies the default authorize, which turns verify_token's false into Unauthorized; an engine
 * that can report failures overrides it, as RedisVaultRegistry does.
 */
#include "relay/registry/vault_registry.h"

namespace tarnwick::relay {

boost::asio::awaitable<RelayResult<void>> VaultRegistry::authorize(http::Uuid vault, std::string token_hash) {
  const bool known = co_await verify_token(vault, std::move(token_hash));
  if (!known) co_return RelayError::unauthorized();
  co_return RelayResult<void>{};
}

}  // namespace tarnwick::relay
