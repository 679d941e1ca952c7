#include "relay/limits/open_rate_limiter.h"

#include "relay/limits/local/local_rate_limiter.h"
#include "relay/limits/redis/redis_rate_limiter.h"

namespace tarnwick::relay {

RelayResult<std::shared_ptr<RateLimiter>> open_rate_limiter(RateLimiterOptions options) {
  if (options.redis) {
    return std::shared_ptr<RateLimiter>(std::make_shared<RedisRateLimiter>(std::move(options.redis), options.limits));
  }
  return std::shared_ptr<RateLimiter>(std::make_shared<LocalRateLimiter>(options.limits));
}

}  // namespace tarnwick::relay
