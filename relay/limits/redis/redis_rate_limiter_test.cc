// The shared budgets against a real redis-server: two "instances" (each a
// client of its own) spending one address's budget, the key's expiry, and
// an instance's own budgets while its Redis is away.
#include "relay/limits/redis/redis_rate_limiter.h"

#include "relay/limits/rate_limiter_contract.h"
#include "relay/redis/redis_test_harness.h"

#include <gtest/gtest.h>

#include <random>

namespace tarnwick::relay {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::OwnServer;

// An address no other test (or earlier run on the same server) counts:
// the keys of the run's server are shared.
boost::asio::ip::address fresh_address() {
  static std::mt19937_64 random{std::random_device{}()};
  boost::asio::ip::address_v6::bytes_type bytes{};
  bytes[0] = 0xfd;
  for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(random());
  return boost::asio::ip::address_v6(bytes);
}

const RateLimits THREE_PER_MINUTE{.registrations = {.burst = 3, .period = 60s},
                                  .push_bytes = {.burst = 1000, .period = 60s},
                                  .pair_sessions = {}};

class RedisServerRateLimiter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TARNWICK_TEST_REDIS")) GTEST_SKIP() << "TARNWICK_TEST_REDIS is not set (ctest sets it)";
  }
};

TEST_F(RedisServerRateLimiter, InstancesSpendOneBudgetThatExpiresWhenWhole) {
  Harness a(testing::test_server());
  Harness b(testing::test_server());
  RedisRateLimiter on_a(a.shared(), THREE_PER_MINUTE);
  RedisRateLimiter on_b(b.shared(), THREE_PER_MINUTE);
  const auto host = fresh_address();
  const std::string key = rate_key(RateKind::Registrations, address_key(host));

  EXPECT_EQ(a.run(on_a.take(RateKind::Registrations, host, 1)), std::nullopt);
  EXPECT_EQ(b.run(on_b.take(RateKind::Registrations, host, 1)), std::nullopt);
  EXPECT_EQ(a.run(on_a.take(RateKind::Registrations, host, 1)), std::nullopt);
  const auto refused = b.run(on_b.take(RateKind::Registrations, host, 1));
  ASSERT_TRUE(refused.has_value()) << "the fourth of three, through another instance";
  EXPECT_GT(*refused, 19s);
  EXPECT_LE(*refused, 20s) << "one registration comes back a third of a minute after it was spent";
  EXPECT_EQ(a.run(on_a.take(RateKind::Registrations, fresh_address(), 1)), std::nullopt) << "another address";
  EXPECT_EQ(a.run(on_a.take(RateKind::PushBytes, host, 1000)), std::nullopt) << "another kind";

  // The key lives until the budget would be whole: at most the period.
  const RedisReply ttl = a.ok(RedisCommand::of("PTTL", key));
  ASSERT_NE(ttl.integer(), nullptr);
  EXPECT_GT(*ttl.integer(), 59000);
  EXPECT_LE(*ttl.integer(), 60000);

  // Given back through either instance, it can be spent again; all given
  // back, the key is gone.
  b.run(on_b.refund(RateKind::Registrations, host, 1));
  EXPECT_EQ(a.run(on_a.take(RateKind::Registrations, host, 1)), std::nullopt);
  for (int i = 0; i < 5; ++i) a.run(on_a.refund(RateKind::Registrations, host, 1));
  const RedisReply exists = a.ok(RedisCommand::of("EXISTS", key));
  ASSERT_NE(exists.integer(), nullptr);
  EXPECT_EQ(*exists.integer(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.run(on_a.take(RateKind::Registrations, host, 1)), std::nullopt) << i;
  EXPECT_TRUE(b.run(on_b.take(RateKind::Registrations, host, 1)).has_value()) << "no more than whole";
}

TEST_F(RedisServerRateLimiter, AwayFromRedisAnInstanceKeepsBudgetsOfItsOwn) {
  install_logging(LogFilter::all(LogLevel::Off), false);
  OwnServer server;
  Harness harness(server.uri(), RedisClientOptions{.connect_timeout = 500ms, .first_backoff = 50ms});
  RedisRateLimiter limiter(harness.shared(), THREE_PER_MINUTE);
  const auto host = fresh_address();
  EXPECT_EQ(harness.run(limiter.take(RateKind::PushBytes, host, 600)), std::nullopt);
  server.script("halt");
  // Redis's count is out of reach: this instance counts from whole.
  EXPECT_EQ(harness.run(limiter.take(RateKind::PushBytes, host, 600)), std::nullopt);
  EXPECT_TRUE(harness.run(limiter.take(RateKind::PushBytes, host, 600)).has_value());
  harness.run(limiter.refund(RateKind::PushBytes, host, 600));
  EXPECT_EQ(harness.run(limiter.take(RateKind::PushBytes, host, 600)), std::nullopt);
}

// The contract of every rate limiter engine, on the run's Redis. The
// limiter (declared last) goes before the client it runs on.
struct OnRedis {
  std::unique_ptr<Harness> harness = std::make_unique<Harness>(testing::test_server());
  std::shared_ptr<RedisRateLimiter> limiter;
};

std::shared_ptr<RateLimiter> make_redis_limiter(const RateLimits& limits, boost::asio::any_io_executor) {
  auto held = std::make_shared<OnRedis>();
  held->limiter = std::make_shared<RedisRateLimiter>(held->harness->shared(), limits);
  return std::shared_ptr<RateLimiter>(held, held->limiter.get());
}

using testing::LimiterFactory;
using testing::RateLimiterContract;
INSTANTIATE_TEST_SUITE_P(RedisServer, RateLimiterContract,
                         ::testing::Values(LimiterFactory{"redis", make_redis_limiter}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::relay
