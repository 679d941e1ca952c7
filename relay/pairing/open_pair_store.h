// The one place that knows both pairing store engines: with a Redis client,
// sessions are shared by every instance on that Redis (RedisPairStore), so
// each step of a pairing may reach any of them; without one, they live in
// this process's memory (MemoryPairStore).
#pragma once

#include "core/pair/pair_records.h"
#include "relay/base/relay_error.h"
#include "relay/pairing/pair_session_store.h"

#include <memory>

namespace tarnwick::relay {

class RedisClient;

struct PairStoreOptions {
  core::PairMachineConfig limits;
  // --redis: the instance's client; null keeps sessions in this process.
  std::shared_ptr<RedisClient> redis;
};

// The engine the options name. RelayError::Internal, and no engine, when
// the limits contradict each other: a lifetime bound above the longest
// lifetime, or a table or per-vault limit of no session (every create
// would be refused).
RelayResult<std::shared_ptr<PairSessionStore>> open_pair_store(const PairStoreOptions& options);

}  // namespace tarnwick::relay
