/*
 * Feeds one throttle a series of fixed times, so no test has to wait.
 */
#include "p2p/log_throttle.h"

#include <gtest/gtest.h>

namespace tarnwick::p2p {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLinePerIntervalCountingWhatItLeftOut) {
  LogThrottle throttle(10s);
  const LogThrottle::Clock::time_point t0{};
  const struct {
    const char* why;
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"the first event is logged", 0ms, 0},
      {"within the interval: silent", 1ms, std::nullopt},
      {"still within it", 9999ms, std::nullopt},
      {"a full interval later: logged with the two left out", 10000ms, 2},
      {"the interval restarts from that line", 19999ms, std::nullopt},
      {"a long quiet spell: logged with one left out", 60000ms, 1},
      {"right after: silent again", 60001ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(throttle.admit(t0 + c.at), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick::p2p
