/*
 * Chooses the forwarding engine from the options, after refusing the two combinations where only
 * one of client and routes is set.
 */
#include "relay/sync/open_forward_fanout.h"

#include "relay/sync/local/local_forward_fanout.h"
#include "relay/sync/redis/redis_forward_fanout.h"

namespace tarnwick::relay {

RelayResult<std::shared_ptr<ForwardFanout>> open_forward_fanout(const HubOptions& options) {
  if (options.redis && !options.redis_messages) {
    return RelayError::internal("forwarding through Redis needs the routes its subscriber connection feeds");
  }
  if (!options.redis && options.redis_messages) {
    return RelayError::internal("forwarding routes were given without the Redis client that feeds them");
  }
  if (options.redis) {
    // The dereference relies on the first check, which has already returned if the client came
    // without routes.
    return std::shared_ptr<ForwardFanout>(RedisForwardFanout::start(options.redis, *options.redis_messages));
  }
  return std::shared_ptr<ForwardFanout>(std::make_shared<LocalForwardFanout>());
}

}  // namespace tarnwick::relay
