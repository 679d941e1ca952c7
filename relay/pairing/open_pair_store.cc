/*
 * Checks the pairing limits, then builds the engine that will apply them: Redis when a client is
 * given, this process's memory otherwise. Nothing is built when a check fails.
 */
#include "relay/pairing/open_pair_store.h"

#include "relay/pairing/memory/memory_pair_store.h"
#include "relay/pairing/redis/redis_pair_store.h"

#include <fmt/format.h>

namespace tarnwick::relay {

RelayResult<std::shared_ptr<PairSessionStore>> open_pair_store(const PairStoreOptions& options) {
  const core::PairMachineConfig& l = options.limits;
  // Equal values pass; a minimum of 600000 ms against a maximum of 300000 ms is refused, since no
  // lifetime could meet both.
  if (l.ttl_floor_ms > l.max_ttl_ms || l.min_ttl_ms > l.max_ttl_ms) {
    return RelayError::internal(fmt::format("pairing lifetimes: floor {} ms and minimum {} ms must not pass the "
                                            "maximum {} ms",
                                            l.ttl_floor_ms, l.min_ttl_ms, l.max_ttl_ms));
  }
  if (l.max_sessions == 0 || l.max_active_sessions_per_vault == 0) {
    return RelayError::internal("pairing limits: the table and each vault must hold at least one session");
  }
  if (options.redis) {
    return std::shared_ptr<PairSessionStore>(
        std::make_shared<RedisPairStore>(options.redis, RedisPairStoreOptions{.limits = l}));
  }
  return std::shared_ptr<PairSessionStore>(std::make_shared<MemoryPairStore>(l));
}

}  // namespace tarnwick::relay
