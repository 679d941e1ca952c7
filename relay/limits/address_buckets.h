// AddressBuckets: one RateLimit's budgets, one per client address, kept in
// this process. Bookkeeping only: the caller passes the time and serialises
// the calls.
//
// Each address is a single time point, the moment its budget is whole again
// (a "generic cell rate" bucket): spending adds the cost's refill time
// (refill_time), a refund takes it off, and spending is refused while the
// result would lie more than one period ahead. An address whose budget is
// whole holds no entry, so memory follows the addresses seen within about
// one period. At most `max_tracked` addresses are told apart; past that,
// new ones share one budget until old ones are whole again.
#pragma once

#include "relay/limits/rate_limit.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarnwick::relay {

class AddressBuckets {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t DEFAULT_MAX_TRACKED = 65536;

  explicit AddressBuckets(RateLimit limit, std::size_t max_tracked = DEFAULT_MAX_TRACKED)
      : limit_(limit), max_tracked_(max_tracked) {}

  // Spends `cost` from `address`'s budget: nothing when it could, else how
  // long until it could (and nothing is spent). A limit that is off admits
  // everything and tracks nothing.
  std::optional<std::chrono::microseconds> take(const std::string& address, std::uint64_t cost, Clock::time_point now);

  // Gives back what take() spent, never beyond a whole budget.
  void refund(const std::string& address, std::uint64_t cost, Clock::time_point now);

  std::size_t tracked() const { return whole_at_.size(); }

 private:
  void sweep(Clock::time_point now);
  // The key `address` is counted under: itself, or the shared one when the
  // table is full of budgets still being earned back.
  const std::string& key_for(const std::string& address, Clock::time_point now);

  RateLimit limit_;
  std::size_t max_tracked_;
  std::unordered_map<std::string, Clock::time_point> whole_at_;
  std::size_t calls_since_sweep_ = 0;
};

}  // namespace tarnwick::relay
