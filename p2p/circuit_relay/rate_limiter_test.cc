/*
 * Drives RateLimiter with explicit time points, so an hour of refill is checked without waiting.
 * The cases share one timing model: a key starts with a full burst, the first use of a full bucket
 * starts the interval clock, and one token returns per interval up to the burst. They also bound
 * how many keys stay tracked.
 */
#include "p2p/circuit_relay/rate_limiter.h"

#include <gtest/gtest.h>

namespace tarnwick::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RateLimiter, SpendsTheBurstThenOneTokenPerInterval) {
  RateLimiter limiter({30, 120s});
  const Clock::time_point t0{};
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(limiter.try_acquire("peer", t0 + 1s)) << i;
  EXPECT_FALSE(limiter.try_acquire("peer", t0 + 1s)) << "the 31st request in a burst";
  EXPECT_FALSE(limiter.try_acquire("peer", t0 + 120s)) << "one interval after the first use is not yet over";
  EXPECT_TRUE(limiter.try_acquire("peer", t0 + 121s));
  EXPECT_FALSE(limiter.try_acquire("peer", t0 + 122s));
  // The token earned at t0 + 121s was spent, so the next falls due at 121 + 120 = 241s.
  EXPECT_TRUE(limiter.try_acquire("peer", t0 + 241s));
  EXPECT_TRUE(limiter.try_acquire("other", t0 + 241s)) << "keys are independent";
  // Idle for the whole burst's worth of intervals: full again, no more.
  const auto later = t0 + 241s + 30 * 120s;
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(limiter.try_acquire("peer", later)) << i;
  EXPECT_FALSE(limiter.try_acquire("peer", later));
}

TEST(RateLimiter, TokensAccrueFromTheFirstUseAfterBeingFull) {
  RateLimiter limiter({2, 60s});
  const Clock::time_point t0{};
  EXPECT_TRUE(limiter.try_acquire("ip", t0));
  EXPECT_TRUE(limiter.try_acquire("ip", t0 + 1000s)) << "refilled long ago";
  EXPECT_TRUE(limiter.try_acquire("ip", t0 + 1000s));
  // Intervals counted from t0 would give a token at 1020s; the clock restarts at 1000s, so the
  // first comes at 1060s.
  EXPECT_FALSE(limiter.try_acquire("ip", t0 + 1059s)) << "a full bucket earns nothing while full";
  EXPECT_TRUE(limiter.try_acquire("ip", t0 + 1060s));
}

TEST(RateLimiter, ForgetsKeysWhoseBucketsRefilled) {
  RateLimiter limiter({3, 10s});
  const Clock::time_point t0{};
  for (int i = 0; i < 500; ++i) limiter.try_acquire("key" + std::to_string(i), t0);
  EXPECT_EQ(limiter.tracked_keys(), 500u);
  // Keys that spent one token at t0 are full again after 10s, well before 31s.
  for (int i = 0; i < 600; ++i) limiter.try_acquire("late", t0 + 31s);
  EXPECT_LE(limiter.tracked_keys(), 2u);
}

}  // namespace
}  // namespace tarnwick::p2p
