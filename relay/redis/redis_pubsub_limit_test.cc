/*
 * Checks the reading of the setting on fixed texts, then the warning against servers started with
 * a chosen limit. The second part runs client and coroutine on an io_context driven by the test's
 * own thread, so nothing proceeds unless the loop is being run.
 */
#include "relay/redis/redis_pubsub_limit.h"

#include "relay/redis/redis_test_harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RedisPubsubLimit, TheHardLimitIsReadFromTheConfigValue) {
  const struct {
    const char* config;
    std::optional<std::size_t> hard;
  } cases[] = {
      {"normal 0 0 0 slave 268435456 67108864 60 pubsub 33554432 8388608 60", 33554432},
      {"normal 0 0 0 replica 256mb 64mb 60 pubsub 64mb 16mb 60", 64u << 20},
      {"pubsub 0 0 0", 0},
      {"normal 0 0 0 pubsub 1gb 1gb 0", std::size_t{1} << 30},
      {"pubsub 40m 8m 60", 40000000},
      // No pub/sub class, or one that does not read as a size.
      {"normal 0 0 0", std::nullopt},
      {"pubsub lots 0 0", std::nullopt},
      {"pubsub 32tb 0 0", std::nullopt},
      // "pubsub" as another class's value is not the class name.
      {"normal pubsub 0 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(pubsub_hard_limit(c.config), c.hard);
  }
}

std::optional<std::string> warning_from(const RedisUri& uri, std::size_t largest) {
  asio::io_context io;
  auto client = RedisClient::start(io.get_executor(), RedisClientOptions{.uri = uri});
  // Runs the loop until `f` is ready (at most 10 s).
  auto run_until = [&io](auto& f) {
    // Runs the loop in slices of 10 ms, at most 1000 of them, and looks at the future between
    // slices.
    for (int i = 0; i < 1000 && f.wait_for(0s) != std::future_status::ready; ++i) io.run_for(10ms);
  };
  auto done = asio::co_spawn(io, pubsub_limit_warning(client, largest), asio::use_future);
  run_until(done);
  // The client is stopped while the loop still exists to carry out the stop; the warning is taken
  // from its future afterwards.
  auto stopped = asio::co_spawn(io, client->stop(), asio::use_future);
  run_until(stopped);
  return done.get();
}

TEST(RedisServerPubsubLimit, ALimitBelowTheLargestMessageIsReported) {
  {
    testing::OwnServer limited({"client-output-buffer-limit pubsub 512kb 256kb 60"});
    // 2 MiB against a limit of 512 KiB: the limit is shown in KiB and the advice in whole MiB,
    // rounded up.
    auto warning = warning_from(limited.uri(), 2u << 20);
    ASSERT_TRUE(warning.has_value());
    EXPECT_THAT(*warning, ::testing::HasSubstr("512 KiB"));
    EXPECT_THAT(*warning, ::testing::HasSubstr("at least 2 MiB"));
    // 512 << 10 is 524288 bytes, the limit itself, and only a larger message would be cut off.
    EXPECT_FALSE(warning_from(limited.uri(), 512u << 10).has_value());  // fits exactly
  }
  testing::OwnServer unlimited({"client-output-buffer-limit pubsub 0 0 0"});
  EXPECT_FALSE(warning_from(unlimited.uri(), 2u << 20).has_value());
}

}  // namespace
}  // namespace tarnwick::relay
