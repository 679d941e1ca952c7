// RedisRateLimiter: the per-address budgets shared by every relay instance
// on one Redis (--redis), so that a host spreading its requests over the
// instances of a cluster meets one budget, not one per instance.
//
// Keys: RATE_KEY_PREFIX + kind + ":" + the address (e.g.
// "tarnwick:rate:registrations:192.0.2.7"), each holding one integer: the
// time, in microseconds of Redis's own clock, at which that budget is whole
// again. One short script spends or gives back (RATE_SCRIPT): it reads the
// key, compares, writes it back with an expiry at that time (a whole budget
// holds no key), all in one atomic step; instances agree because they all
// use Redis's clock and the same refill_time().
//
// Failures: while Redis cannot answer (an outage, which the client logs
// once) or answers with an error, the budgets of this instance alone are
// used meanwhile (RateBuckets, as LocalRateLimiter counts): limits are
// kept, if per instance, rather than refusing or failing requests that need
// nothing else of Redis.
#pragma once

#include "relay/base/logging.h"
#include "relay/limits/rate_limiter.h"
#include "relay/redis/redis_client.h"
#include "relay/redis/redis_script.h"

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::relay {

inline constexpr std::string_view RATE_KEY_PREFIX = "tarnwick:rate:";

// KEYS[1]: the budget's key. ARGV[1]: microseconds of refill to add (a
// refund: to take off, given negative); ARGV[2]: the period in
// microseconds. Answers 0 when done, else the microseconds to wait (and
// nothing is spent).
const RedisScript& rate_script();

class RedisRateLimiter final : public RateLimiter {
 public:
  RedisRateLimiter(std::shared_ptr<RedisClient> client, const RateLimits& limits)
      : client_(std::move(client)), limits_(limits), fallback_(limits) {}

  boost::asio::awaitable<std::optional<std::chrono::microseconds>> take(RateKind kind, boost::asio::ip::address address,
                                                                        std::uint64_t cost) override;
  boost::asio::awaitable<void> refund(RateKind kind, boost::asio::ip::address address, std::uint64_t cost) override;

 private:
  // The script's answer, or nothing when Redis did not give one.
  boost::asio::awaitable<std::optional<std::int64_t>> run(RateKind kind, const std::string& key,
                                                          std::int64_t refill_us);

  std::shared_ptr<RedisClient> client_;
  const RateLimits limits_;
  RateBuckets fallback_;
  ThrottledLog script_errors_{LogLevel::Error};
};

// The key of an address's budget of `kind`.
std::string rate_key(RateKind kind, const std::string& address);

}  // namespace tarnwick::relay
