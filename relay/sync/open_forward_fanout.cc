#include "relay/sync/open_forward_fanout.h"

#include "relay/sync/redis/redis_forward_fanout.h"

namespace tarnwick::relay {

std::shared_ptr<ForwardFanout> open_forward_fanout(const HubOptions& options) {
  if (options.redis && options.redis_messages) {
    return RedisForwardFanout::start(options.redis, *options.redis_messages);
  }
  return std::make_shared<LocalForwardFanout>();
}

}  // namespace tarnwick::relay
