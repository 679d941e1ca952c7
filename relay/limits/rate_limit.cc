#include "relay/limits/rate_limit.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace tarnwick::relay {
namespace {

// Digits then a suffix from `units` (name, factor); the value times the
// factor must fit 64 bits.
template <std::size_t N>
boost::system::result<std::uint64_t, std::string> scaled(std::string_view text,
                                                         const std::pair<std::string_view, std::uint64_t> (&units)[N],
                                                         std::string_view what) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return fmt::format("{} '{}' does not start with a decimal number", what, text);
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + digits, value);
  if (ec != std::errc()) return fmt::format("{} '{}' is too large", what, text);
  const std::string_view suffix = text.substr(digits);
  for (const auto& [name, factor] : units) {
    if (suffix != name) continue;
    if (value > std::numeric_limits<std::uint64_t>::max() / factor) {
      return fmt::format("{} '{}' is too large", what, text);
    }
    if (value == 0) return fmt::format("{} '{}' must be at least 1", what, text);
    return value * factor;
  }
  return fmt::format("{} '{}' has an unknown unit '{}'", what, text, suffix);
}

constexpr std::pair<std::string_view, std::uint64_t> COUNT_UNITS[] = {{"", 1}};
constexpr std::pair<std::string_view, std::uint64_t> BYTE_UNITS[] = {
    {"", 1}, {"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30}};
// At most a year: beyond that a budget is as good as never earned back.
constexpr std::pair<std::string_view, std::uint64_t> PERIOD_UNITS[] = {{"s", 1}, {"m", 60}, {"h", 3600}};
constexpr std::uint64_t MAX_PERIOD_SECONDS = 366ull * 24 * 3600;

}  // namespace

std::chrono::microseconds refill_time(const RateLimit& limit, std::uint64_t cost) {
  if (!limit.enabled()) return std::chrono::microseconds(0);
  const unsigned __int128 units = cost < limit.burst ? cost : limit.burst;
  const unsigned __int128 period_us = static_cast<std::uint64_t>(std::chrono::microseconds(limit.period).count());
  const unsigned __int128 us = (units * period_us + limit.burst - 1) / limit.burst;
  return std::chrono::microseconds(static_cast<std::int64_t>(us));
}

boost::system::result<RateLimit, std::string> parse_rate_limit(std::string_view text, bool bytes) {
  if (text == "off") return RateLimit{};
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::string("expected N/PERIOD (e.g. 64/1h) or off");
  auto burst = bytes ? scaled(text.substr(0, slash), BYTE_UNITS, "the amount")
                     : scaled(text.substr(0, slash), COUNT_UNITS, "the count");
  if (!burst) return burst.error();
  auto period = scaled(text.substr(slash + 1), PERIOD_UNITS, "the period");
  if (!period) return period.error();
  if (*period > MAX_PERIOD_SECONDS) return fmt::format("the period '{}' is longer than a year", text.substr(slash + 1));
  return RateLimit{.burst = *burst, .period = std::chrono::seconds(*period)};
}

std::string to_string(const RateLimit& limit, bool bytes) {
  if (!limit.enabled()) return "off";
  std::string amount = std::to_string(limit.burst);
  if (bytes) {
    for (const auto& [name, factor] : {std::pair{"GiB", 1ull << 30}, {"MiB", 1ull << 20}, {"KiB", 1ull << 10}}) {
      if (limit.burst % factor == 0) {
        amount = fmt::format("{}{}", limit.burst / factor, name);
        break;
      }
    }
  }
  const std::uint64_t s = static_cast<std::uint64_t>(limit.period.count());
  const std::string period = s % 3600 == 0 ? fmt::format("{}h", s / 3600)
                             : s % 60 == 0 ? fmt::format("{}m", s / 60)
                                           : fmt::format("{}s", s);
  return amount + "/" + period;
}

}  // namespace tarnwick::relay
