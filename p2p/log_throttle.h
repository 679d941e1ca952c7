// Rate-limits a kind of log line that a flood could repeat at accept speed:
// at most one line per interval; the line that ends a quiet spell says how
// many events went unlogged before it. Bookkeeping only; the caller passes
// the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnwick::p2p {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

  // An event happened at now: nullopt to stay silent, or the number of
  // events left unlogged since the last line (the caller logs this one).
  std::optional<std::uint64_t> admit(Clock::time_point now);

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t skipped_ = 0;
};

}  // namespace tarnwick::p2p
