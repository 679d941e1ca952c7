// RateLimiter: the per-address budgets of the requests that let one host
// fill the store or the pairing table: vault registrations, payload bytes
// pushed (store-and-forward) and pairing sessions opened. Whoever runs the
// budgets (this process, or every instance through Redis), the handlers
// see this interface; open_rate_limiter.h picks the engine
// (limits/local or limits/redis), rate_limiter_contract.h holds what both
// must do.
//
// An address is the TCP peer's (IPv4-mapped IPv6 counted as IPv4).
// Threads: every call may be made from any coroutine; engines synchronise
// themselves.
#pragma once

#include "relay/limits/address_buckets.h"
#include "relay/limits/rate_limit.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::relay {

enum class RateKind { Registrations, PushBytes, PairSessions };
inline constexpr std::array<RateKind, 3> RATE_KINDS = {RateKind::Registrations, RateKind::PushBytes,
                                                       RateKind::PairSessions};

// "registrations", "push_bytes", "pair_sessions": the metrics label and the
// Redis key's part.
std::string_view to_string(RateKind kind);

// The budgets' defaults suit a NAT with many devices and hold one host back,
// but never below what the pairing limits let one address do: an address
// may fill the whole pairing table (2048 sessions) and keep it full at the
// shortest session lifetime (5 min); operators who want less tighten it.
// Registrations that bind nothing new, and pushes that store nothing, give
// their charge back, so a device repeating its calls is never refused.
struct RateLimits {
  RateLimit registrations{.burst = 64, .period = std::chrono::hours(1)};
  RateLimit push_bytes{.burst = 64ull << 20, .period = std::chrono::minutes(5)};
  RateLimit pair_sessions{.burst = 4096, .period = std::chrono::minutes(10)};

  const RateLimit& of(RateKind kind) const;
};

// The key an address is counted under: its text, IPv4-mapped IPv6 as IPv4.
std::string address_key(const boost::asio::ip::address& address);

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;

  // Spends `cost` of `address`'s budget of `kind` (a cost above the burst
  // counts as the burst, so that any single request can pass a whole
  // budget): nothing when it could, else how long until it could. A kind
  // whose limit is off admits everything.
  virtual boost::asio::awaitable<std::optional<std::chrono::microseconds>> take(RateKind kind,
                                                                                boost::asio::ip::address address,
                                                                                std::uint64_t cost) = 0;

  // Gives back what take() spent, for a request that took nothing after all.
  virtual boost::asio::awaitable<void> refund(RateKind kind, boost::asio::ip::address address, std::uint64_t cost) = 0;
};

// The budgets of every kind as this process counts them, behind a mutex:
// LocalRateLimiter's, and RedisRateLimiter's while Redis does not answer.
// Never fails, never waits.
class RateBuckets {
 public:
  explicit RateBuckets(const RateLimits& limits);

  // RateLimiter::take and refund, for the address counted under `key`.
  std::optional<std::chrono::microseconds> take_now(RateKind kind, const std::string& key, std::uint64_t cost);
  void refund_now(RateKind kind, const std::string& key, std::uint64_t cost);

 private:
  std::mutex mutex_;
  std::array<AddressBuckets, RATE_KINDS.size()> buckets_;
};

}  // namespace tarnwick::relay
