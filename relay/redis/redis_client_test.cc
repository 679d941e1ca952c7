// The client against the test run's own redis-server (whose URI file
// TARNWICK_TEST_REDIS names); each test keeps to keys and channels of its own.
#include "relay/redis/redis_client.h"

#include "relay/redis/redis_test_harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Harness;
using testing::own_name;
using testing::test_server;

// Gives each test its own harness, and with it a client, against the shared server. When SetUp()
// skips, harness_ stays empty, and the reset() in TearDown() then does nothing.
class RedisServerClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TARNWICK_TEST_REDIS")) GTEST_SKIP() << "TARNWICK_TEST_REDIS is not set (ctest sets it)";
    harness_ = std::make_unique<Harness>(test_server());
  }
  void TearDown() override { harness_.reset(); }
  std::unique_ptr<Harness> harness_;
};

// Returns an empty string on success, otherwise the text of the first step that failed. The
// parameters are taken by value because the spawned coroutine runs after the caller's temporaries
// are gone. EX 60 lets Redis drop the key by itself.
asio::awaitable<std::string> set_then_get(std::shared_ptr<RedisClient> client, std::string key, std::string value) {
  auto set = co_await client->command(RedisCommand::of("SET", key, value, "EX", "60"));
  if (!set) co_return "SET failed: " + set.error().text;
  auto got = co_await client->command(RedisCommand::of("GET", key));
  if (!got) co_return "GET failed: " + got.error().text;
  if (!got->bulk() || *got->bulk() != value) co_return fmt::format("{} came back as {}", key, describe(*got));
  co_return "";
}

TEST_F(RedisServerClient, ConcurrentCommandsFromManyThreadsGetTheirOwnReplies) {
  // Callers on four threads at once, all on the one command connection.
  asio::io_context callers;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 400; ++i) {
    // Only queues the coroutine; nothing runs until the threads below call run(). Each value
    // contains its own index, so a reply handed to the wrong caller shows up: i = 123 sends "value
    // 123 " and 23 x's.
    results.push_back(asio::co_spawn(callers,
                                     set_then_get(harness_->shared(), own_name(std::to_string(i)),
                                                  fmt::format("value {} {}", i, std::string(i % 50, 'x'))),
                                     asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { callers.run(); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    // run() returns once no work is left, so after the joins each future must be ready. Without
    // this check, get() could block forever on a lost reply.
    ASSERT_EQ(results[i].wait_for(0s), std::future_status::ready);
    EXPECT_EQ(results[i].get(), "") << "caller " << i;
  }
}

TEST_F(RedisServerClient, BinaryValuesRoundTripWhole) {
  using namespace std::string_literals;
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // At 8 MiB the value exceeds both the write slice and the read chunk of the connection, so it is
  // split in both directions. The fixed seed gives the same bytes on each run.
  std::string large(8u << 20, '\0');
  std::mt19937 random(7);
  for (auto& c : large) c = static_cast<char>(random());
  // The s suffix keeps the bytes after a NUL. The third value imitates RESP framing and would
  // mislead a parser that looked for line ends instead of counting bytes.
  const std::string values[] = {"", "\0"s, "a\0b\r\n$3\r\nfake\r\n"s, every_byte, large};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(fmt::format("value {} ({} bytes)", i, values[i].size()));
    const std::string key = own_name(std::to_string(i));
    EXPECT_EQ(harness_->ok(RedisCommand::of("SET", key, values[i], "EX", "60")), RedisReply(RedisStatus{"OK"}));
    // STRLEN checks what Redis stored, which tells a value cut short on the way out from one cut
    // short on the way back.
    EXPECT_EQ(harness_->ok(RedisCommand::of("STRLEN", key)), RedisReply(static_cast<std::int64_t>(values[i].size())));
    auto got = harness_->ok(RedisCommand::of("GET", key));
    ASSERT_NE(got.bulk(), nullptr) << describe(got);
    EXPECT_TRUE(*got.bulk() == values[i]);
  }
}

// Reads the server-wide EVALSHA count from INFO. A missing entry means no call yet and gives 0; -1
// means the reply was no bulk string. stoll stops at the comma after the number, so
// "calls=3,usec=..." gives 3.
std::int64_t evalsha_calls(Harness& harness) {
  auto info = harness.ok(RedisCommand::of("INFO", "commandstats"));
  if (!info.bulk()) return -1;
  const auto at = info.bulk()->find("cmdstat_evalsha:calls=");
  if (at == std::string::npos) return 0;
  return std::stoll(info.bulk()->substr(at + std::string_view("cmdstat_evalsha:calls=").size()));
}

TEST_F(RedisServerClient, ScriptsRunBySha1AndFallBackWhenRedisForgotThem) {
  const RedisScript script("return redis.call('INCRBY', KEYS[1], ARGV[1])");
  const std::string key = own_name("counter");
  // The views point at key, by and these local arrays, which must live until the call completes;
  // run() hands back the finished result, so they do.
  const auto eval = [&](std::string_view by) {
    const std::string_view keys[] = {key};
    const std::string_view args[] = {by};
    return harness_->run(harness_->client().eval(script, keys, args));
  };
  // Our digest is the one Redis computes.
  EXPECT_EQ(harness_->ok(RedisCommand::of("SCRIPT", "LOAD", script.source())), RedisReply(script.sha1()));

  // With the script cache emptied, EVALSHA cannot find the script and eval() has to fall back to
  // EVAL. The counter then goes 5, 7, 8, which also shows that the fallback adds each amount just
  // once.
  harness_->ok(RedisCommand::of("SCRIPT", "FLUSH"));
  auto first = eval("5");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(*first, RedisReply(std::int64_t{5}));
  // The fallback cached the script again, and the next call runs by digest.
  EXPECT_EQ(harness_->ok(RedisCommand::of("SCRIPT", "EXISTS", script.sha1())),
            RedisReply(RedisReply::Array{RedisReply(std::int64_t{1})}));
  const auto calls_before = evalsha_calls(*harness_);
  auto second = eval("2");
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(*second, RedisReply(std::int64_t{7}));
  // Compared with "greater than" because the count covers the whole server, not just this client.
  EXPECT_GT(evalsha_calls(*harness_), calls_before);

  harness_->ok(RedisCommand::of("SCRIPT", "FLUSH"));
  auto third = eval("1");
  ASSERT_TRUE(third.has_value()) << third.error().text;
  EXPECT_EQ(*third, RedisReply(std::int64_t{8}));
  // A script error is Redis's answer, not a client failure.
  const RedisScript broken("return redis.call('NOSUCHCOMMAND')");
  auto refused = harness_->run(harness_->client().eval(broken, {}, {}));
  ASSERT_TRUE(refused.has_value()) << refused.error().text;
  ASSERT_NE(refused->error(), nullptr) << describe(*refused);
  harness_->ok(RedisCommand::of("DEL", key));
}

TEST_F(RedisServerClient, MessagesOfSubscribedChannelsArriveInOrderAndOthersNot) {
  const std::string mine = own_name("mine");
  const std::string other = own_name("other");
  auto subscription = harness_->run(harness_->client().subscribe(mine));
  ASSERT_TRUE(subscription.has_value()) << subscription.error().text;
  EXPECT_EQ(subscription->channel(), mine);

  std::string large(8u << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the power-of-two chunk sizes, so a
  // lost, repeated or swapped chunk changes the content.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  EXPECT_EQ(harness_->publish(other, "not for us"), 0);
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    sent.push_back(i == 50 ? large : fmt::format("message {}\0{}", i, i));
    EXPECT_EQ(harness_->publish(mine, sent.back()), 1) << i;
  }
  // PUBLISH is answered on the command connection while messages arrive on the subscriber one, so
  // a finished publish() does not mean the message is already here.
  ASSERT_TRUE(harness_->inbox().wait_messages(sent.size()));
  const auto got = harness_->inbox().messages();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].first, mine);
    EXPECT_TRUE(got[i].second == sent[i]) << "message " << i;
  }
}

// NUMSUB answers with the channel name and its count. Any other shape gives -1, which matches none
// of the expected counts and so fails the test.
std::int64_t subscribers(Harness& harness, const std::string& channel) {
  auto reply = harness.ok(RedisCommand::of("PUBSUB", "NUMSUB", channel));
  const auto* parts = reply.array();
  if (!parts || parts->size() != 2 || !(*parts)[1].integer()) return -1;
  return *(*parts)[1].integer();
}

TEST_F(RedisServerClient, AChannelStaysSubscribedUntilItsLastSubscriptionGoes) {
  const std::string channel = own_name("shared");
  auto first = harness_->run(harness_->client().subscribe(channel));
  auto second = harness_->run(harness_->client().subscribe(channel));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(subscribers(*harness_, channel), 1);  // one connection, however many users

  *first = RedisSubscription();
  EXPECT_FALSE(first->active());
  EXPECT_EQ(harness_->publish(channel, "still wanted"), 1);
  ASSERT_TRUE(harness_->inbox().wait_messages(1));

  // Moving empties the source's client pointer, so the source gives up nothing when it is
  // destroyed and the channel's count stays at one.
  RedisSubscription moved = std::move(*second);
  EXPECT_FALSE(second->active());
  EXPECT_TRUE(moved.active());
  EXPECT_EQ(subscribers(*harness_, channel), 1);
  moved = RedisSubscription();
  // UNSUBSCRIBE travels on the other connection: wait for it, boundedly.
  for (int i = 0; i < 200 && subscribers(*harness_, channel) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(subscribers(*harness_, channel), 0);
  EXPECT_EQ(harness_->publish(channel, "nobody listens"), 0);

  // Interest again: subscribed again.
  auto again = harness_->run(harness_->client().subscribe(channel));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(harness_->publish(channel, "welcome back"), 1);
  ASSERT_TRUE(harness_->inbox().wait_messages(2));
  const auto got = harness_->inbox().messages();
  // Exactly two, counted from the start of the test: "nobody listens" must not turn up between
  // them.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, "still wanted");
  EXPECT_EQ(got[1].second, "welcome back");
}

}  // namespace
}  // namespace tarnwick::relay
