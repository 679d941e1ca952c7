/*
 * Turns the options into exactly one registry: a Redis client is wrapped in a new
 * RedisVaultRegistry, while a store already is a VaultRegistry and is handed over as it stands,
 * sharing its ownership.
 */
#include "relay/registry/open_vault_registry.h"

#include "relay/registry/redis/redis_vault_registry.h"
#include "relay/store/relay_store.h"

namespace tarnwick::relay {

RelayResult<std::shared_ptr<VaultRegistry>> open_vault_registry(VaultRegistryOptions options) {
  if (options.store && options.redis) {
    return RelayError::internal("vault registrations in Redis and in a store at once");
  }
  if (options.redis) return std::shared_ptr<VaultRegistry>(std::make_shared<RedisVaultRegistry>(options.redis));
  if (options.store) return std::shared_ptr<VaultRegistry>(std::move(options.store));
  return RelayError::internal("vault registrations need a store or a Redis client");
}

}  // namespace tarnwick::relay
