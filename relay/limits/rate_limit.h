// A per-address budget and its command-line form.
//
// A budget holds `burst` units (registrations, pairing sessions, payload
// bytes) and earns them back evenly over `period`: an address that spent
// it all has it whole again one period later. Burst 0 is no limit at all.
#pragma once

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::relay {

struct RateLimit {
  std::uint64_t burst = 0;  // 0: off
  std::chrono::seconds period{0};

  bool enabled() const { return burst > 0 && period.count() > 0; }
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

// How long spending `cost` units takes to earn back (a cost above the burst
// counts as the whole burst), rounded up to the microsecond. Both bucket
// engines charge this, so they agree to the microsecond.
std::chrono::microseconds refill_time(const RateLimit& limit, std::uint64_t cost);

// "N/PERIOD" or "off". N is decimal, with an optional KiB, MiB or GiB
// suffix when `bytes`; PERIOD is decimal with s, m or h ("64/1h",
// "64MiB/5m"). Both must be at least 1. The error says what is wrong.
boost::system::result<RateLimit, std::string> parse_rate_limit(std::string_view text, bool bytes);

// The same form back ("64/1h", "64MiB/5m", "off"), for log lines.
std::string to_string(const RateLimit& limit, bool bytes);

}  // namespace tarnwick::relay
