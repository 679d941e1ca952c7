// The one place that knows both fan-out engines: with a Redis client,
// stateless forwarding reaches the pulls of every instance on that Redis
// (RedisForwardFanout); without one, this process's alone
// (LocalForwardFanout).
#pragma once

#include "relay/base/relay_error.h"
#include "relay/sync/forward_fanout.h"

#include <memory>

namespace tarnwick::relay {

class RedisClient;
class RedisMessageRoutes;

struct HubOptions {
  // --redis: the instance's client; null keeps forwarding in this process.
  std::shared_ptr<RedisClient> redis;
  // The routes that client's subscriber connection feeds: set exactly when
  // redis is.
  RedisMessageRoutes* redis_messages = nullptr;
};

// The engine the options name. RelayError::Internal, and no engine, when
// only one of redis and redis_messages is set: a client whose subscriber
// feeds no routes would deliver no other instance's pushes.
RelayResult<std::shared_ptr<ForwardFanout>> open_forward_fanout(const HubOptions& options);

}  // namespace tarnwick::relay
