// The one place that knows both fan-out engines: with a Redis client,
// stateless forwarding reaches the pulls of every instance on that Redis
// (RedisForwardFanout); without one, this process's alone
// (LocalForwardFanout).
#pragma once

#include "relay/sync/forward_fanout.h"

#include <memory>

namespace tarnwick::relay {

class RedisClient;
class RedisMessageRoutes;

struct HubOptions {
  // --redis: the instance's client; null keeps forwarding in this process.
  std::shared_ptr<RedisClient> redis;
  // The routes that client's subscriber connection feeds (set with redis).
  RedisMessageRoutes* redis_messages = nullptr;
};

std::shared_ptr<ForwardFanout> open_forward_fanout(const HubOptions& options);

}  // namespace tarnwick::relay
