/*
 * Ties each RateKind to its label, its limit and its in-process buckets, and turns a peer address
 * into the text it is counted under. RateBuckets picks the bucket set by the kind's numeric value.
 * One mutex covers all kinds.
 */
#include "relay/limits/rate_limiter.h"

namespace tarnwick::relay {

std::string_view to_string(RateKind kind) {
  switch (kind) {
    case RateKind::Registrations: return "registrations";
    case RateKind::PushBytes: return "push_bytes";
    case RateKind::PairSessions: return "pair_sessions";
  }
  return "registrations";
}

const RateLimit& RateLimits::of(RateKind kind) const {
  switch (kind) {
    case RateKind::Registrations: return registrations;
    case RateKind::PushBytes: return push_bytes;
    case RateKind::PairSessions: return pair_sessions;
  }
  return registrations;
}

std::string address_key(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The order must follow RateKind's declaration, because take_now and refund_now index by the
// enum's value.
RateBuckets::RateBuckets(const RateLimits& limits)
    : buckets_{AddressBuckets(limits.registrations), AddressBuckets(limits.push_bytes),
               AddressBuckets(limits.pair_sessions)} {}

std::optional<std::chrono::microseconds> RateBuckets::take_now(RateKind kind, const std::string& key,
                                                               std::uint64_t cost) {
  std::lock_guard lock(mutex_);
  // The clock is read once the lock is held, so time spent waiting for it counts as refill.
  return buckets_[static_cast<std::size_t>(kind)].take(key, cost, AddressBuckets::Clock::now());
}

void RateBuckets::refund_now(RateKind kind, const std::string& key, std::uint64_t cost) {
  std::lock_guard lock(mutex_);
  buckets_[static_cast<std::size_t>(kind)].refund(key, cost, AddressBuckets::Clock::now());
}

}  // namespace tarnwick::relay
