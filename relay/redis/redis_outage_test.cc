// Outages: the client against a server the test stops, restarts and brings
// back itself (scripts/test-redis.sh), or against none at all.
#include "relay/redis/redis_client.h"

#include "relay/base/logging.h"
#include "relay/redis/redis_test_harness.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CapturedStdout;
using ::testing::ElementsAre;
using testing::Harness;
using ::testing::HasSubstr;
using testing::OwnServer;
using testing::read_text;

// Checks that a client rides out the loss of its server: calls fail with an error already marked
// as logged, retries stay quiet, and subscriptions return with the server. Harness runs the client
// and collects its messages and subscriber events in an inbox, OwnServer stops and starts the
// server, and CapturedStdout gathers the log for counting. Inbox counts are cumulative over a
// test, so each wait names the total expected so far. The waits come before the checks because the
// client notices a change of the server on its own time.
void expect_logged_outage(const RelayError& error) {
  EXPECT_EQ(error.kind, RelayErrorKind::Internal);
  EXPECT_TRUE(error.logged);
  EXPECT_THAT(error.text, HasSubstr("Redis unavailable"));
}

TEST(RedisServerOutage, CallsFailLoggedOncePerOutageThenRecoverWithTheirSubscriptions) {
  install_logging(LogFilter::all(LogLevel::Info), false);
  OwnServer server;
  // The process id keeps test processes that run at the same time out of each other's log.
  const std::string log_path =
      (std::filesystem::temp_directory_path() / fmt::format("redis-outage-{}.log", ::getpid())).string();
  CapturedStdout log(log_path);
  {
    // The inner block destroys the harness while output is still captured, so the counts after it
    // include whatever the client logs on its way out.
    Harness harness(server.uri(),
                    RedisClientOptions{.connect_timeout = 1000ms, .first_backoff = 50ms, .max_backoff = 200ms});
    auto subscription = harness.run(harness.client().subscribe("news"));
    ASSERT_TRUE(subscription.has_value()) << subscription.error().text;
    // PUBLISH replies with the number of subscribers it reached, so 1 means the subscription is
    // live on the server.
    EXPECT_EQ(harness.publish("news", "before"), 1);
    ASSERT_TRUE(harness.inbox().wait_messages(1));

    // Away: every kind of call fails at once, marked logged.
    server.script("halt");
    // Waits for the Lost event, so that the calls below meet an outage the subscriber side has
    // already noticed.
    ASSERT_TRUE(harness.inbox().wait_events(1));
    for (int i = 0; i < 5; ++i) {
      auto ping = harness.command(RedisCommand::of("PING"));
      ASSERT_FALSE(ping.has_value());
      expect_logged_outage(ping.error());
    }
    auto publish = harness.run(harness.client().publish("news", "lost"));
    ASSERT_FALSE(publish.has_value());
    expect_logged_outage(publish.error());
    auto subscribe = harness.run(harness.client().subscribe("other"));
    ASSERT_FALSE(subscribe.has_value());
    expect_logged_outage(subscribe.error());
    // Even at the 200 ms backoff cap this leaves room for more than one retry, none of which may
    // add a log line.
    std::this_thread::sleep_for(500ms);  // several reconnect attempts fail meanwhile

    // Back: the same client works again, and its subscription with it. The
    // two connections come back each at its own retry.
    server.script("resume");
    // Both signals are awaited, since one connection being back says nothing about the other.
    ASSERT_TRUE(harness.inbox().wait_events(2));
    ASSERT_TRUE(log.wait_lines("Redis reachable again", 1));
    EXPECT_TRUE(harness.command(RedisCommand::of("PING")).has_value());
    // A count of 1 shows that the client subscribed again by itself; the test does not call
    // subscribe for it.
    EXPECT_EQ(harness.publish("news", "after"), 1);
    ASSERT_TRUE(harness.inbox().wait_messages(2));
    EXPECT_EQ(log.lines_with("Redis unavailable"), 1u);

    // A restart is an outage of its own.
    server.script("restart");
    // Four events in all: Lost and Restored from the first outage, then the same pair from the
    // restart.
    ASSERT_TRUE(harness.inbox().wait_events(4));
    ASSERT_TRUE(log.wait_lines("Redis reachable again", 2));
    EXPECT_EQ(harness.publish("news", "again"), 1);
    ASSERT_TRUE(harness.inbox().wait_messages(3));

    EXPECT_THAT(harness.inbox().events(), ElementsAre(RedisSubscriberEvent::Lost, RedisSubscriberEvent::Restored,
                                                      RedisSubscriberEvent::Lost, RedisSubscriberEvent::Restored));
    std::vector<std::string> payloads;
    for (const auto& [channel, payload] : harness.inbox().messages()) payloads.push_back(payload);
    // The payload "lost" is absent: a publish that failed during the outage is not sent later.
    EXPECT_THAT(payloads, ElementsAre("before", "after", "again"));
    // Counted once per outage, although two connections drop each time.
    EXPECT_EQ(harness.client().outages(), 2u);
  }
  log.restore();
  EXPECT_EQ(log.lines_with("Redis unavailable"), 2u) << read_text(log_path);
  EXPECT_EQ(log.lines_with("Redis reachable again"), 2u) << read_text(log_path);
  // Two ERROR lines in all, one per outage, so neither the failed calls nor the retries logged an
  // error of their own.
  EXPECT_EQ(log.lines_with("ERROR"), 2u) << read_text(log_path);
}

TEST(RedisClient, NeverReachedRedisFailsCallsLoggedOnceUntilStopped) {
  install_logging(LogFilter::all(LogLevel::Info), false);
  std::uint16_t port = 0;
  {
    // Borrows a free port and releases it at the end of the block, so that connecting to it is
    // refused.
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = taken.local_endpoint().port();
  }
  const std::string log_path =
      (std::filesystem::temp_directory_path() / fmt::format("redis-never-{}.log", ::getpid())).string();
  CapturedStdout log(log_path);
  Harness harness(RedisUri{.host = "127.0.0.1", .port = port},
                  RedisClientOptions{.first_backoff = 20ms, .max_backoff = 50ms});
  // The first calls wait for the first attempt, then fail with its reason.
  for (int i = 0; i < 3; ++i) {
    auto ping = harness.command(RedisCommand::of("PING"));
    ASSERT_FALSE(ping.has_value());
    expect_logged_outage(ping.error());
    EXPECT_THAT(ping.error().text, HasSubstr("Connection refused"));
  }
  auto subscribe = harness.run(harness.client().subscribe("anything"));
  ASSERT_FALSE(subscribe.has_value());
  expect_logged_outage(subscribe.error());
  std::this_thread::sleep_for(300ms);  // retries fail meanwhile, silently

  // After stop() calls fail with a text of their own, not with the outage's. Stopping also comes
  // before the log is restored, because the harness lives on for the outages() check.
  harness.run(harness.client().stop());
  auto after = harness.command(RedisCommand::of("PING"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), RelayError::internal("Redis client stopped"));
  log.restore();
  EXPECT_EQ(log.lines_with("Redis unavailable"), 1u) << read_text(log_path);
  EXPECT_EQ(log.lines_with("ERROR"), 1u) << read_text(log_path);
  // Never having connected counts as one outage, however many retries failed.
  EXPECT_EQ(harness.client().outages(), 1u);
}

TEST(RedisServerOutage, StartUpCheckTellsWhetherRedisAnswersWithTheUrisCredentials) {
  OwnServer server({"requirepass s3cret"});
  // Changes a fresh copy of the server's URI per call, so one case's credentials do not carry over
  // to the next.
  const auto with = [&](std::string password, unsigned db) {
    RedisUri uri = server.uri();
    uri.password = std::move(password);
    uri.db = db;
    return check_redis_reachable(uri, 1000ms);
  };
  EXPECT_TRUE(with("s3cret", 0).has_value());
  // Database 15 is the last of the 16 that Redis has by default, so this also covers SELECT after
  // AUTH.
  EXPECT_TRUE(with("s3cret", 15).has_value());
  // Without a password no AUTH is sent, so the refusal shows up at the PING; a wrong password is
  // refused one step earlier, at AUTH.
  const struct {
    const char* name;
    std::string password;
    std::string error;
  } refusals[] = {
      {"no password", "", "Redis refused PING: NOAUTH"},
      {"wrong password", "guess", "Redis refused AUTH: WRONGPASS"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = with(c.password, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, RelayErrorKind::Internal);
    EXPECT_THAT(refused.error().text, HasSubstr(c.error));
  }
  server.script("halt");
  auto away = with("s3cret", 0);
  ASSERT_FALSE(away.has_value());
  // The credentials are right here, so the error is purely that of the connect, with the address
  // in it.
  EXPECT_EQ(away.error().text, fmt::format("cannot connect to 127.0.0.1:{}: Connection refused", server.uri().port));
}

}  // namespace
}  // namespace tarnwick::relay
