/*
 * Admits an event once interval_ has passed since the last admitted one; refused events only raise
 * the count.
 */
#include "p2p/log_throttle.h"

namespace tarnwick::p2p {

std::optional<std::uint64_t> LogThrottle::admit(Clock::time_point now) {
  if (last_line_ && now - *last_line_ < interval_) {
    ++skipped_;
    return std::nullopt;
  }
  last_line_ = now;
  const std::uint64_t skipped = skipped_;
  skipped_ = 0;
  return skipped;
}

}  // namespace tarnwick::p2p
