// The one place that knows both rate limiter engines: with a Redis client,
// the budgets are shared by every instance on that Redis
// (RedisRateLimiter); without one, each instance counts its own
// (LocalRateLimiter).
#pragma once

#include "relay/base/relay_error.h"
#include "relay/limits/rate_limiter.h"

#include <memory>

namespace tarnwick::relay {

class RedisClient;

struct RateLimiterOptions {
  RateLimits limits;
  // --redis: the instance's client; null counts in this process.
  std::shared_ptr<RedisClient> redis;
};

// The engine the options name. Any RateLimits is consistent (a limit that
// is off admits everything), so this never fails today; it answers a
// result as every seam's factory does.
RelayResult<std::shared_ptr<RateLimiter>> open_rate_limiter(RateLimiterOptions options);

}  // namespace tarnwick::relay
