#include "http/body_pace.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tarnwick::http {
namespace {

using Clock = PaceWindow::Clock;

struct Arrival {
  double at;  // seconds since the body began
  std::uint64_t bytes;
};

// `bytes` every `every` seconds from `from` until before `to`.
std::vector<Arrival> steady(double from, double to, double every, std::uint64_t bytes) {
  std::vector<Arrival> out;
  for (double t = from; t < to; t += every) out.push_back({t, bytes});
  return out;
}

std::vector<Arrival> operator+(std::vector<Arrival> a, const std::vector<Arrival>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What follows the last arrival.
enum class Then { Complete, Silence };

// The second at which the body falls behind, looked at as the reader does:
// at each arrival, and at the deadline when nothing comes before it; nothing
// when it keeps up until it is complete.
std::optional<double> falls_behind(const std::vector<Arrival>& arrivals, Then then, BodyPace pace = {}) {
  const Clock::time_point start{};
  PaceWindow window(pace, start);
  auto seconds = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
  std::uint64_t total = 0;
  for (const auto& a : arrivals) {
    const auto now = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.at));
    if (window.deadline() <= now) return seconds(window.deadline());
    total += a.bytes;
    window.received(total, now);
    if (window.deadline() <= now) return a.at;
  }
  if (then == Then::Complete) return std::nullopt;
  return seconds(window.deadline());
}

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;

TEST(PaceWindow, FallsBehindOnlyWhenTheLastWindowIsShort) {
  const double stall_at = 60;  // seconds of 4 KiB/s before the stalls of the mobile rows
  const struct {
    const char* why;
    std::vector<Arrival> arrivals;
    Then then;
    std::optional<double> behind;  // ± the bucket width
  } cases[] = {
      {"nothing at all: the grace", {}, Then::Silence, 20},
      {"first bytes late in the grace, then above the rate", steady(19, 600, 1, 1100), Then::Complete, std::nullopt},
      {"above the rate in small packets", steady(0, 600, 0.1, 110), Then::Complete, std::nullopt},
      {"twice the rate, bursty", steady(0, 600, 5, 10 * KIB), Then::Complete, std::nullopt},
      // Early bytes buy one window, not the hours an average since the start would give.
      {"40 MiB at once, then silence", {{1, 40 * MIB}}, Then::Silence, 31},
      {"1 MiB in the grace, then silence", {{5, MIB}}, Then::Silence, 35},
      {"1 MiB, then 2 bytes a second", std::vector<Arrival>{{0, MIB}} + steady(0.5, 600, 0.5, 1), Then::Complete, 30},
      {"fast for a minute, then silence", steady(0, 60, 0.01, 100 * KIB), Then::Silence, 90},
      {"half the rate from the start", steady(0, 600, 1, 512), Then::Complete, 35},
      // A mobile upload at 4 KiB/s rides out stalls of 20 s, not of 25 s
      // (22.5 s at that rate).
      {"4 KiB/s with 20 s stalls each minute",
       steady(0, stall_at, 1, 4 * KIB) + steady(stall_at + 20, 120, 1, 4 * KIB) + steady(140, 180, 1, 4 * KIB),
       Then::Complete, std::nullopt},
      {"4 KiB/s with a 25 s stall", steady(0, stall_at, 1, 4 * KIB) + steady(stall_at + 25, 120, 1, 4 * KIB),
       Then::Complete, stall_at - 1 + 22.5},
  };
  const double bucket = 30.0 / 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto behind = falls_behind(c.arrivals, c.then);
    ASSERT_EQ(behind.has_value(), c.behind.has_value()) << (behind ? *behind : -1);
    if (c.behind) {
      EXPECT_NEAR(*behind, *c.behind, bucket);
    }
  }
}

TEST(PaceWindow, DeadlineIsNeverMoreThanAWindowAfterTheLastByte) {
  const Clock::time_point start{};
  PaceWindow window(BodyPace{}, start);
  std::uint64_t total = 0;
  // Irregular arrivals of every size, fast and slow.
  for (int i = 1; i <= 2000; ++i) {
    const auto now = start + std::chrono::milliseconds(i * 37 + (i % 7) * 400);
    total += static_cast<std::uint64_t>((i * 7919) % 50000);
    window.received(total, now);
    EXPECT_LE(window.deadline(), std::max(now + std::chrono::seconds(30), start + std::chrono::seconds(20)));
  }
}

TEST(PaceWindow, GraceAndWindowAreSettings) {
  const BodyPace pace{.grace = std::chrono::seconds(2),
                      .min_bytes_per_second = 1000,
                      .window = std::chrono::seconds(4)};
  EXPECT_EQ(falls_behind({}, Then::Silence, pace), 2.0);
  EXPECT_EQ(falls_behind({{1, 1000000}}, Then::Silence, pace), 5.0);
  EXPECT_EQ(falls_behind(steady(0, 60, 0.5, 600), Then::Complete, pace), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::http
