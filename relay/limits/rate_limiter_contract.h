// What every rate limiter engine must answer, as a parameterised GoogleTest
// suite: an engine's test file includes this header and instantiates
// RateLimiterContract with a factory, e.g.
//   INSTANTIATE_TEST_SUITE_P(Local, RateLimiterContract,
//                            ::testing::Values(LimiterFactory{"local", make_local_limiter}));
// The factory gets the limits and an executor of a running pool of 4
// threads, on which the suite awaits every call; what the engine needs
// besides (a Redis client) it keeps alive with the limiter it returns. Each
// test counts addresses of its own (contract_test_support.h).
#pragma once

#include "relay/base/contract_test_support.h"
#include "relay/limits/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>

namespace tarnwick::relay::testing {

struct LimiterFactory {
  std::string name;
  std::function<std::shared_ptr<RateLimiter>(const RateLimits&, boost::asio::any_io_executor)> make;
};

inline void PrintTo(const LimiterFactory& f, std::ostream* os) { *os << f.name; }

class RateLimiterContract : public ::testing::TestWithParam<LimiterFactory> {
 protected:
  static inline const RateLimits LIMITS{.registrations = {.burst = 3, .period = std::chrono::minutes(1)},
                                        .push_bytes = {.burst = 1000, .period = std::chrono::minutes(1)},
                                        .pair_sessions = {}};

  void SetUp() override {
    limiter_ = GetParam().make(LIMITS, pool_.executor());
    ASSERT_NE(limiter_, nullptr);
  }
  void TearDown() override {
    limiter_.reset();
    pool_.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> call) {
    return pool_.run(std::move(call));
  }

  std::optional<std::chrono::microseconds> take(RateKind kind, const boost::asio::ip::address& from,
                                                std::uint64_t cost = 1) {
    return run(limiter_->take(kind, from, cost));
  }
  void refund(RateKind kind, const boost::asio::ip::address& from, std::uint64_t cost = 1) {
    run(limiter_->refund(kind, from, cost));
  }

  static boost::asio::ip::address fresh_address() { return random_address(); }

  ContractPool pool_;
  std::shared_ptr<RateLimiter> limiter_;
};

TEST_P(RateLimiterContract, ABudgetAdmitsItsBurstThenTellsTheWait) {
  const auto from = fresh_address();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(take(RateKind::Registrations, from)) << i;
  const auto wait = take(RateKind::Registrations, from);
  ASSERT_TRUE(wait);
  // One registration comes back every 20 s.
  EXPECT_GT(*wait, std::chrono::seconds(0));
  EXPECT_LE(*wait, std::chrono::seconds(20));
}

TEST_P(RateLimiterContract, ARefundGivesTheChargeBack) {
  const auto from = fresh_address();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(take(RateKind::Registrations, from));
  refund(RateKind::Registrations, from);
  EXPECT_FALSE(take(RateKind::Registrations, from));
  EXPECT_TRUE(take(RateKind::Registrations, from));
}

TEST_P(RateLimiterContract, EachAddressAndKindHasABudgetOfItsOwn) {
  const auto from = fresh_address();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(take(RateKind::Registrations, from));
  ASSERT_TRUE(take(RateKind::Registrations, from));
  EXPECT_FALSE(take(RateKind::Registrations, fresh_address()));
  EXPECT_FALSE(take(RateKind::PushBytes, from, 1000));
  // A limit that is off admits everything.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(take(RateKind::PairSessions, from)) << i;
}

TEST_P(RateLimiterContract, AnIpv4MappedAddressCountsAsItsIpv4Form) {
  static std::mt19937 random{std::random_device{}()};
  const boost::asio::ip::address_v4 v4(0x0a000000u | (random() & 0xffffffu));  // 10.0.0.0/8
  const boost::asio::ip::address mapped = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, v4);
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(take(RateKind::Registrations, i % 2 ? mapped : boost::asio::ip::address(v4)));
  EXPECT_TRUE(take(RateKind::Registrations, v4));
  EXPECT_TRUE(take(RateKind::Registrations, mapped));
}

TEST_P(RateLimiterContract, ACostAboveTheBurstPassesAWholeBudgetOnly) {
  const auto from = fresh_address();
  EXPECT_FALSE(take(RateKind::PushBytes, from, 5000));  // one push larger than the budget, when it is whole
  EXPECT_TRUE(take(RateKind::PushBytes, from, 1));
}

}  // namespace tarnwick::relay::testing
