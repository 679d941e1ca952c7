#include "relay/limits/address_buckets.h"

#include <algorithm>

namespace tarnwick::relay {
namespace {

// No client address is empty: the key of the shared overflow budget.
const std::string OVERFLOW_KEY;

}  // namespace

void AddressBuckets::sweep(Clock::time_point now) {
  std::erase_if(whole_at_, [now](const auto& entry) { return entry.second <= now; });
}

const std::string& AddressBuckets::key_for(const std::string& address, Clock::time_point now) {
  // Amortised clean-up: one full pass per as many calls as there are entries.
  if (++calls_since_sweep_ > std::max<std::size_t>(64, whole_at_.size())) {
    calls_since_sweep_ = 0;
    sweep(now);
  }
  if (whole_at_.contains(address) || whole_at_.size() < max_tracked_) return address;
  sweep(now);
  return whole_at_.size() < max_tracked_ ? address : OVERFLOW_KEY;
}

std::optional<std::chrono::microseconds> AddressBuckets::take(const std::string& address, std::uint64_t cost,
                                                              Clock::time_point now) {
  if (!limit_.enabled() || cost == 0) return std::nullopt;
  const std::string& key = key_for(address, now);
  auto it = whole_at_.find(key);
  const Clock::time_point from = it == whole_at_.end() ? now : std::max(it->second, now);
  const Clock::time_point after = from + refill_time(limit_, cost);
  const auto ahead = after - now;
  if (ahead > limit_.period) return std::chrono::ceil<std::chrono::microseconds>(ahead - limit_.period);
  if (it == whole_at_.end()) {
    whole_at_.emplace(key, after);
  } else {
    it->second = after;
  }
  return std::nullopt;
}

void AddressBuckets::refund(const std::string& address, std::uint64_t cost, Clock::time_point now) {
  if (!limit_.enabled() || cost == 0) return;
  auto it = whole_at_.find(address);
  // Untracked while the table is full: it was counted under the shared key.
  if (it == whole_at_.end() && whole_at_.size() >= max_tracked_) it = whole_at_.find(OVERFLOW_KEY);
  if (it == whole_at_.end()) return;
  it->second -= refill_time(limit_, cost);
  if (it->second <= now) whole_at_.erase(it);
}

}  // namespace tarnwick::relay
