// The one place that knows both kinds of vault registry: in stateless mode
// with --redis the registrations live in Redis, shared by the cluster
// (RedisVaultRegistry) and no store is opened; otherwise the store keeps
// them beside its records.
#pragma once

#include "relay/base/relay_error.h"
#include "relay/registry/vault_registry.h"

#include <memory>

namespace tarnwick::relay {

class RedisClient;
class RelayStore;

struct VaultRegistryOptions {
  // The store whose registrations serve; set exactly when redis is not.
  std::shared_ptr<RelayStore> store;
  // Stateless mode's --redis client.
  std::shared_ptr<RedisClient> redis;
};

// The registry the options name. RelayError::Internal, and no registry, when
// both or neither are set: two registries would each bind vaults the other
// never sees.
RelayResult<std::shared_ptr<VaultRegistry>> open_vault_registry(VaultRegistryOptions options);

}  // namespace tarnwick::relay
