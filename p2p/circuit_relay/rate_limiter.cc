#include "p2p/circuit_relay/rate_limiter.h"

#include <algorithm>

namespace tarnwick::p2p {

void RateLimiter::refill(Bucket& b, TimePoint now) const {
  if (now <= b.last_refill || limit_.interval.count() <= 0) return;
  const auto earned = (now - b.last_refill) / limit_.interval;
  if (earned <= 0) return;
  const std::uint64_t tokens = b.tokens + static_cast<std::uint64_t>(earned);
  if (tokens >= limit_.burst) {
    // Full: the clock for the next token starts when one is next taken.
    b.tokens = limit_.burst;
    b.last_refill = now;
    return;
  }
  b.tokens = static_cast<std::uint32_t>(tokens);
  // Keep the part of an interval already earned towards the next token.
  b.last_refill += limit_.interval * earned;
}

void RateLimiter::sweep(TimePoint now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    it = it->second.tokens >= limit_.burst ? buckets_.erase(it) : std::next(it);
  }
}

bool RateLimiter::try_acquire(const std::string& key, TimePoint now) {
  // Amortised clean-up: one full pass per as many calls as there are buckets.
  if (++calls_since_sweep_ > std::max<std::size_t>(64, buckets_.size())) {
    calls_since_sweep_ = 0;
    sweep(now);
  }
  if (limit_.burst == 0) return false;
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    buckets_.emplace(key, Bucket{limit_.burst - 1, now});
    return true;
  }
  refill(it->second, now);
  if (it->second.tokens == 0) return false;
  --it->second.tokens;
  return true;
}

}  // namespace tarnwick::p2p
