/*
 * Two table and value checks pin down the limit syntax and the refill arithmetic. Each accepted
 * text is parsed, compared field by field and printed back; each rejected one must give its exact
 * message. The refill checks cover rounding, the cap at the burst and a limit that is off.
 */
#include "relay/limits/rate_limit.h"

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitText, ParsesCountsBytesAndPeriods) {
  const struct {
    const char* text;
    bool bytes;
    std::uint64_t burst;  // 0 with error empty: off
    std::chrono::seconds period;
    const char* error;  // empty: accepted
  } cases[] = {
      {"64/1h", false, 64, 3600s, ""},
      {"4096/10m", false, 4096, 600s, ""},
      {"1/1s", false, 1, 1s, ""},
      {"64MiB/5m", true, 64ull << 20, 300s, ""},
      {"3KiB/2s", true, 3072, 2s, ""},
      {"2GiB/1h", true, 2ull << 30, 3600s, ""},
      {"1000/30s", true, 1000, 30s, ""},
      {"off", false, 0, 0s, ""},
      // A unit for counts, a unit missing from the period, a zero on
      // either side, a period past a year, no slash, overflow.
      {"64KiB/1h", false, 0, 0s, "the count '64KiB' has an unknown unit 'KiB'"},
      {"64/60", false, 0, 0s, "the period '60' has an unknown unit ''"},
      {"0/1h", false, 0, 0s, "the count '0' must be at least 1"},
      {"5/0s", false, 0, 0s, "the period '0s' must be at least 1"},
      {"5/367d", false, 0, 0s, "the period '367d' has an unknown unit 'd'"},
      {"5/9000h", false, 0, 0s, "the period '9000h' is longer than a year"},
      {"64", false, 0, 0s, "expected N/PERIOD (e.g. 64/1h) or off"},
      {"/1h", false, 0, 0s, "the count '' does not start with a decimal number"},
      {"20000000000GiB/1h", true, 0, 0s, "the amount '20000000000GiB' is too large"},
      {"-1/1h", false, 0, 0s, "the count '-1' does not start with a decimal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rate_limit(c.text, c.bytes);
    // An empty message makes this read the terminating zero, which marks the row as accepted.
    if (*c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->burst, c.burst);
    EXPECT_EQ(parsed->period, c.period);
    // Rows must use the spelling to_string chooses: 3600 s comes back as "1h", so a row "64/3600s"
    // would parse but fail here.
    EXPECT_EQ(to_string(*parsed, c.bytes), c.text) << "the same form comes back";
  }
}

TEST(RateLimitText, RefillTimeIsTheCostsShareOfThePeriodRoundedUp) {
  const RateLimit three{.burst = 3, .period = 1s};
  // A third of 1000000 us is 333333.33, so the charge goes up to 333334; rounding down would let a
  // budget earn back slightly early.
  EXPECT_EQ(refill_time(three, 1), 333334us);
  EXPECT_EQ(refill_time(three, 3), 1000000us) << "a whole budget is exactly one period";
  EXPECT_EQ(refill_time(three, 300), 1000000us) << "more than the burst counts as the burst";
  EXPECT_EQ(refill_time(three, 0), 0us);
  const RateLimit bytes{.burst = 64ull << 20, .period = 300s};
  EXPECT_EQ(refill_time(bytes, 64ull << 20), 300000000us);
  // 300000000 us over 67108864 bytes is about 4.47 us a byte, charged as 5.
  EXPECT_EQ(refill_time(bytes, 1), 5us);
  // The default limit has burst 0, so this also demands that no division by the burst takes place.
  EXPECT_EQ(refill_time(RateLimit{}, 5), 0us) << "off";
}

}  // namespace
}  // namespace tarnwick::relay
