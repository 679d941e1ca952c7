#include "relay/limits/open_rate_limiter.h"

#include "relay/limits/redis/redis_rate_limiter.h"

namespace tarnwick::relay {

std::shared_ptr<RateLimiter> open_rate_limiter(const RateLimits& limits, std::shared_ptr<RedisClient> redis) {
  if (redis) return std::make_shared<RedisRateLimiter>(std::move(redis), limits);
  return std::make_shared<LocalRateLimiter>(limits);
}

}  // namespace tarnwick::relay
