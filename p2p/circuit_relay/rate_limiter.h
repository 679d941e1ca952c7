// Token buckets keyed by peer or address: each key may spend `burst` requests
// at once and earns one more every `interval`, up to `burst` again.
//
// Buckets that would be full are forgotten, so memory follows the keys seen
// within about burst * interval, not all keys ever seen. The caller passes
// the time; nothing here reads a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tarnwick::p2p {

struct RateLimit {
  std::uint32_t burst;
  std::chrono::seconds interval;
};

class RateLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RateLimiter(RateLimit limit) : limit_(limit) {}

  // Takes one token for key; false when its bucket is empty.
  bool try_acquire(const std::string& key, TimePoint now);
  std::size_t tracked_keys() const { return buckets_.size(); }

 private:
  struct Bucket {
    std::uint32_t tokens;
    TimePoint last_refill;
  };
  void refill(Bucket& b, TimePoint now) const;
  void sweep(TimePoint now);

  RateLimit limit_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::size_t calls_since_sweep_ = 0;
};

}  // namespace tarnwick::p2p
