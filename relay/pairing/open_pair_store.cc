#include "relay/pairing/open_pair_store.h"

#include "relay/pairing/memory/memory_pair_store.h"
#include "relay/pairing/redis/redis_pair_store.h"

namespace tarnwick::relay {

std::shared_ptr<PairSessionStore> open_pair_store(const PairStoreOptions& options) {
  if (options.redis) {
    return std::make_shared<RedisPairStore>(options.redis, RedisPairStoreOptions{.limits = options.limits});
  }
  return std::make_shared<MemoryPairStore>(options.limits);
}

}  // namespace tarnwick::relay
