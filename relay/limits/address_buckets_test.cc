#include "relay/limits/address_buckets.h"

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

using namespace std::chrono_literals;
using Clock = AddressBuckets::Clock;

TEST(AddressBuckets, SpendsTheBurstThenEarnsItBackOverThePeriod) {
  AddressBuckets buckets({.burst = 4, .period = 60s});
  const Clock::time_point t0{};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(buckets.take("a", 1, t0), std::nullopt) << i;
  EXPECT_EQ(buckets.take("a", 1, t0), 15s) << "one unit comes back a quarter of the period later";
  EXPECT_EQ(buckets.take("b", 1, t0), std::nullopt) << "addresses are apart";
  EXPECT_EQ(buckets.take("a", 1, t0 + 14s), 1s);
  EXPECT_EQ(buckets.take("a", 1, t0 + 15s), std::nullopt);
  EXPECT_EQ(buckets.take("a", 2, t0 + 30s), 15s) << "a refusal spends nothing";
  EXPECT_EQ(buckets.take("a", 1, t0 + 30s), std::nullopt);
  // Idle for a whole period: whole again, and no more than whole.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(buckets.take("a", 1, t0 + 200s), std::nullopt) << i;
  EXPECT_NE(buckets.take("a", 1, t0 + 200s), std::nullopt);
}

TEST(AddressBuckets, ACostAboveTheBurstPassesAWholeBudgetOnly) {
  AddressBuckets buckets({.burst = 1000, .period = 10s});
  const Clock::time_point t0{};
  EXPECT_EQ(buckets.take("a", 5000, t0), std::nullopt) << "a whole budget takes any single request";
  EXPECT_EQ(buckets.take("a", 1, t0), 10ms);
  EXPECT_EQ(buckets.take("a", 5000, t0 + 5s), 5s) << "half a budget is not enough for it";
  EXPECT_EQ(buckets.take("a", 500, t0 + 5s), std::nullopt);
}

TEST(AddressBuckets, ARefundGivesBackWhatWasSpentAndNoMore) {
  AddressBuckets buckets({.burst = 2, .period = 10s});
  const Clock::time_point t0{};
  ASSERT_EQ(buckets.take("a", 1, t0), std::nullopt);
  ASSERT_EQ(buckets.take("a", 1, t0), std::nullopt);
  ASSERT_NE(buckets.take("a", 1, t0), std::nullopt);
  buckets.refund("a", 1, t0);
  EXPECT_EQ(buckets.take("a", 1, t0), std::nullopt);
  buckets.refund("a", 1, t0);
  buckets.refund("a", 1, t0);
  buckets.refund("a", 5, t0);
  EXPECT_EQ(buckets.tracked(), 0u) << "whole again: forgotten";
  EXPECT_EQ(buckets.take("a", 1, t0), std::nullopt);
  EXPECT_EQ(buckets.take("a", 1, t0), std::nullopt);
  EXPECT_NE(buckets.take("a", 1, t0), std::nullopt) << "refunds never made it more than whole";
  buckets.refund("never-seen", 1, t0);
  EXPECT_EQ(buckets.tracked(), 1u);
}

TEST(AddressBuckets, OffAdmitsEverythingAndTracksNothing) {
  AddressBuckets buckets(RateLimit{});
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(buckets.take("a", 1ull << 40, Clock::time_point{}), std::nullopt);
  EXPECT_EQ(buckets.tracked(), 0u);
}

TEST(AddressBuckets, MemoryIsBoundedAndNewcomersPastItShareOneBudget) {
  AddressBuckets buckets({.burst = 2, .period = 10s}, 100);
  const Clock::time_point t0{};
  for (int i = 0; i < 100; ++i) ASSERT_EQ(buckets.take("a" + std::to_string(i), 1, t0), std::nullopt);
  EXPECT_EQ(buckets.take("a0", 1, t0), std::nullopt) << "a tracked address keeps its own budget";
  EXPECT_NE(buckets.take("a0", 1, t0), std::nullopt);
  // The table is full of budgets being earned back: newcomers share one.
  EXPECT_EQ(buckets.take("new1", 1, t0), std::nullopt);
  EXPECT_EQ(buckets.take("new2", 1, t0), std::nullopt);
  EXPECT_NE(buckets.take("new3", 1, t0), std::nullopt);
  EXPECT_LE(buckets.tracked(), 101u);
  // Once the others are whole again, a newcomer has a budget of its own.
  EXPECT_EQ(buckets.take("new3", 1, t0 + 11s), std::nullopt);
  EXPECT_EQ(buckets.take("new3", 1, t0 + 11s), std::nullopt);
  EXPECT_LE(buckets.tracked(), 2u);
}

TEST(AddressBuckets, AddressesWhoseBudgetsAreWholeAreForgotten) {
  AddressBuckets buckets({.burst = 3, .period = 10s});
  const Clock::time_point t0{};
  for (int i = 0; i < 500; ++i) buckets.take("key" + std::to_string(i), 1, t0);
  EXPECT_EQ(buckets.tracked(), 500u);
  for (int i = 0; i < 600; ++i) buckets.take("late", 1, t0 + 20s + std::chrono::seconds(10 * i));
  EXPECT_LE(buckets.tracked(), 2u);
}

}  // namespace
}  // namespace tarnwick::relay
