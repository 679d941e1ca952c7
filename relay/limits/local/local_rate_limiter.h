// LocalRateLimiter: the budgets in this process's memory (no --redis): each
// instance of a cluster counts only what reached it. Never fails, never
// waits.
#pragma once

#include "relay/limits/rate_limiter.h"

namespace tarnwick::relay {

class LocalRateLimiter final : public RateLimiter {
 public:
  explicit LocalRateLimiter(const RateLimits& limits) : buckets_(limits) {}

  boost::asio::awaitable<std::optional<std::chrono::microseconds>> take(RateKind kind, boost::asio::ip::address address,
                                                                        std::uint64_t cost) override;
  boost::asio::awaitable<void> refund(RateKind kind, boost::asio::ip::address address, std::uint64_t cost) override;

 private:
  RateBuckets buckets_;
};

}  // namespace tarnwick::relay
