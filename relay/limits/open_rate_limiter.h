// The one place that knows both rate limiter engines: with a Redis client,
// the budgets are shared by every instance on that Redis
// (RedisRateLimiter); without one, each instance counts its own
// (LocalRateLimiter).
#pragma once

#include "relay/limits/rate_limiter.h"

#include <memory>

namespace tarnwick::relay {

class RedisClient;

std::shared_ptr<RateLimiter> open_rate_limiter(const RateLimits& limits, std::shared_ptr<RedisClient> redis);

}  // namespace tarnwick::relay
