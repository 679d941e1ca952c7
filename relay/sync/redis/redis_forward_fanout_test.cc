// The Redis fan-out of stateless mode against a real redis-server: several
// "instances" (each a client, its routes and a fanout on an io_context of
// its own) on the run's server, or on one of the test's own for outages and
// the largest payloads. The vault registry's cases are in
// relay/registry/redis/.
#include "relay/sync/redis/redis_forward_fanout.h"
#include "http/use_tuple.h"
#include "relay/redis/redis_test_harness.h"
#include "relay/sync/forward_fanout_contract.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using http::use_tuple;
using testing::OwnServer;

// A vault id no other test (or earlier run on the same server) uses.
http::Uuid fresh_vault() {
  static std::mt19937_64 random{std::random_device{}()};
  http::Uuid id;
  for (auto& b : id.bytes) b = static_cast<std::uint8_t>(random());
  return id;
}

using testing::every_kind;
using testing::numbered;

// What one wait on a receiver ended with.
struct Received {
  std::optional<StatelessForwardPayload> payload;  // none: the wait ran out
  std::optional<std::uint64_t> lagged;
};

asio::awaitable<Received> receive_within(ForwardReceiver& receiver, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (receiver.async_receive(use_tuple) || timer.async_wait(use_tuple));
  Received r;
  if (outcome.index() != 0) co_return r;
  auto [ec, result] = std::get<0>(std::move(outcome));
  if (ec) co_return r;
  if (auto* payload = std::get_if<ForwardedPayload>(&result)) r.payload = **payload;
  if (auto* lag = std::get_if<ForwardLagged>(&result)) r.lagged = lag->skipped;
  co_return r;
}

// subscribe()'s result in a form a future can hold (one that is default-constructible).
struct Subscribed {
  std::optional<ForwardReceiver> receiver;
  std::optional<RelayError> error;
};

asio::awaitable<Subscribed> subscribe_on(std::shared_ptr<RedisForwardFanout> fanout, http::Uuid vault) {
  auto receiver = co_await fanout->subscribe(vault);
  if (!receiver) co_return Subscribed{std::nullopt, receiver.error()};
  co_return Subscribed{std::move(*receiver), std::nullopt};
}

// One relay instance's Redis side on a thread of its own.
class Instance {
 public:
  explicit Instance(const RedisUri& uri, RedisClientOptions options = {}) : guard_(io_.get_executor()) {
    auto routes = std::make_shared<RedisMessageRoutes>();
    options.uri = uri;
    options.on_message = RedisMessageRoutes::feed(routes);
    client_ = RedisClient::start(io_.get_executor(), std::move(options));
    fanout_ = RedisForwardFanout::start(client_, *routes);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Instance() {
    fanout_.reset();
    run(client_->stop());
    client_.reset();
    guard_.reset();
    thread_.join();
  }

  template <class T>
  T run(asio::awaitable<T> work, std::chrono::seconds limit = 30s) {
    auto done = asio::co_spawn(io_, std::move(work), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within " << limit.count() << " s";
      std::abort();  // the coroutine still refers to this test's state
    }
    return done.get();
  }

  RelayResult<std::size_t> publish(const http::Uuid& vault, StatelessForwardPayload p) {
    return run(fanout_->publish(vault, std::move(p)));
  }
  Subscribed try_subscribe(const http::Uuid& vault) { return run(subscribe_on(fanout_, vault)); }
  ForwardReceiver subscribe(const http::Uuid& vault) {
    Subscribed s = try_subscribe(vault);
    if (!s.receiver) throw std::runtime_error("subscribe failed: " + s.error->text);
    return std::move(*s.receiver);
  }
  Received receive(ForwardReceiver& receiver, std::chrono::milliseconds limit = 10s) {
    return run(receive_within(receiver, limit), std::chrono::duration_cast<std::chrono::seconds>(limit) + 5s);
  }
  // How many subscribers Redis counts on the channel.
  std::int64_t subscribers(const http::Uuid& vault) {
    auto reply = run(client_->command(RedisCommand::of("PUBSUB", "NUMSUB", forward_channel(vault))));
    if (!reply || !reply->array() || reply->array()->size() != 2 || !(*reply->array())[1].integer()) return -1;
    return *(*reply->array())[1].integer();
  }

  RedisClient& client() { return *client_; }
  RedisForwardFanout& fanout() { return *fanout_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<RedisClient> client_;
  std::shared_ptr<RedisForwardFanout> fanout_;
  std::thread thread_;
};

// Waits (bounded) until Redis counts `n` subscribers on the vault's channel.
bool wait_subscribers(Instance& via, const http::Uuid& vault, std::int64_t n) {
  for (int i = 0; i < 500; ++i) {
    if (via.subscribers(vault) == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RedisServerFanout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TARNWICK_TEST_REDIS")) GTEST_SKIP() << "TARNWICK_TEST_REDIS is not set (ctest sets it)";
    a_ = std::make_unique<Instance>(testing::test_server());
    b_ = std::make_unique<Instance>(testing::test_server());
  }
  std::unique_ptr<Instance> a_, b_;
};

TEST_F(RedisServerFanout, APushOnOneInstanceReachesThePullOfAnotherWhole) {
  const http::Uuid vault = fresh_vault();
  ForwardReceiver on_b = b_->subscribe(vault);
  EXPECT_EQ(a_->publish(vault, every_kind()).value(), 1u);  // no pull on A, one instance beyond
  Received r = b_->receive(on_b);
  ASSERT_TRUE(r.payload.has_value());
  EXPECT_EQ(*r.payload, every_kind());
}

TEST_F(RedisServerFanout, TheCountIsLocalPullsPlusOtherInstancesAndOwnMessagesAreSkipped) {
  const http::Uuid vault = fresh_vault();
  ForwardReceiver on_a1 = a_->subscribe(vault);
  ForwardReceiver on_a2 = a_->subscribe(vault);
  ForwardReceiver on_b = b_->subscribe(vault);
  // Two pulls here, one instance there; A's own subscription is not counted.
  EXPECT_EQ(a_->publish(vault, numbered(1)).value(), 3u);
  // The other way round: one pull on B itself, one instance (A) beyond.
  EXPECT_EQ(b_->publish(vault, numbered(2)).value(), 2u);
  for (ForwardReceiver* on_a : {&on_a1, &on_a2}) {
    // Each pull of A gets its own push once (not again from Redis) and then B's.
    EXPECT_EQ(a_->receive(*on_a).payload, numbered(1));
    EXPECT_EQ(a_->receive(*on_a).payload, numbered(2));
  }
  EXPECT_EQ(b_->receive(on_b).payload, numbered(1));
  EXPECT_EQ(b_->receive(on_b).payload, numbered(2));
  // Nothing more is queued for anyone; B's push does not come back to B.
  EXPECT_EQ(on_a1.try_receive().index(), 3u);
  EXPECT_EQ(on_b.try_receive().index(), 3u);
}

TEST_F(RedisServerFanout, NobodyWaitingReachesNobodyAndALaterPullSeesNothing) {
  const http::Uuid vault = fresh_vault();
  EXPECT_EQ(a_->publish(vault, numbered(1)).value(), 0u);
  ForwardReceiver later = b_->subscribe(vault);
  EXPECT_FALSE(b_->receive(later, 200ms).payload.has_value());
  // Another vault's push never wakes it.
  ForwardReceiver other = b_->subscribe(fresh_vault());
  EXPECT_EQ(a_->publish(vault, numbered(2)).value(), 1u);
  EXPECT_FALSE(b_->receive(other, 200ms).payload.has_value());
  EXPECT_EQ(b_->receive(later).payload, numbered(2));
}

TEST_F(RedisServerFanout, TheLastReceiverToGoUnsubscribesTheInstance) {
  const http::Uuid vault = fresh_vault();
  std::optional<ForwardReceiver> first = b_->subscribe(vault);
  std::optional<ForwardReceiver> second = b_->subscribe(vault);
  EXPECT_EQ(a_->subscribers(vault), 1);  // one subscription for both pulls
  first.reset();
  EXPECT_EQ(a_->publish(vault, numbered(1)).value(), 1u);
  EXPECT_EQ(b_->receive(*second).payload, numbered(1));
  second.reset();
  ASSERT_TRUE(wait_subscribers(*a_, vault, 0));
  EXPECT_EQ(a_->publish(vault, numbered(2)).value(), 0u);
}

TEST_F(RedisServerFanout, AMessageThatDoesNotDecodeIsDroppedAndLaterOnesStillArrive) {
  const http::Uuid vault = fresh_vault();
  ForwardReceiver on_b = b_->subscribe(vault);
  std::string truncated = encode_forward_message(ForwardOrigin{}, every_kind());
  truncated.pop_back();
  const std::string bad[] = {"", "not a forward message", truncated};
  for (const auto& message : bad) {
    EXPECT_EQ(a_->run(a_->client().publish(forward_channel(vault), message)).value(), 1);
  }
  // A reference to a body that is not there (expired, or lost with a restart).
  ForwardReference gone{ForwardOrigin{}, {}};
  gone.body.fill(0xee);
  EXPECT_EQ(a_->run(a_->client().publish(forward_channel(vault), encode_forward_reference(gone))).value(), 1);
  // A message on a channel whose name is no vault id reaches no ring either.
  auto stray = b_->run(b_->client().subscribe(std::string(FORWARD_CHANNEL_PREFIX) + "not-a-uuid"));
  ASSERT_TRUE(stray.has_value());
  EXPECT_EQ(a_->run(a_->client().publish(std::string(FORWARD_CHANNEL_PREFIX) + "not-a-uuid",
                                         encode_forward_message(ForwardOrigin{}, numbered(9))))
                .value(),
            1);
  EXPECT_EQ(a_->publish(vault, numbered(1)).value(), 1u);
  EXPECT_EQ(b_->receive(on_b).payload, numbered(1));  // the first thing it gets
  EXPECT_EQ(b_->fanout().malformed(), 5u);
}

TEST_F(RedisServerFanout, ManyPushesInARowArriveInOrderWithLagReported) {
  const http::Uuid vault = fresh_vault();
  ForwardReceiver on_b = b_->subscribe(vault);
  // More than a ring holds, sent before B takes any: B learns what it missed
  // and then gets the newest, in order, as a local pull would.
  const std::uint64_t sent = FORWARD_CHANNEL_CAPACITY + 6;
  for (std::uint64_t i = 1; i <= sent; ++i) ASSERT_EQ(a_->publish(vault, numbered(i)).value(), 1u);
  // B's subscriber takes messages in Redis's order across channels: once a
  // later message of another vault is there, all of these are too.
  const http::Uuid marker_vault = fresh_vault();
  ForwardReceiver marker = b_->subscribe(marker_vault);
  ASSERT_EQ(a_->publish(marker_vault, numbered(0)).value(), 1u);
  ASSERT_EQ(b_->receive(marker).payload, numbered(0));
  Instance& b = *b_;
  Received first = b.receive(on_b);
  ASSERT_TRUE(first.lagged.has_value());
  EXPECT_EQ(*first.lagged, 6u);
  for (std::uint64_t i = 7; i <= sent; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.receive(on_b).payload, numbered(i));
  }
}

TEST_F(RedisServerFanout, LargePushesTravelApartAndEveryPushKeepsItsPlaceInTheOrder) {
  const http::Uuid vault = fresh_vault();
  ForwardReceiver on_b = b_->subscribe(vault);
  // Small and large in turn: a large one is fetched before it is handed on,
  // and the small ones behind it wait for it.
  const std::size_t large = forward_message::INLINE_LIMIT + 1;
  const std::size_t sizes[] = {1, large, 1, 1, 3 * large, 1};
  for (std::uint64_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_EQ(a_->publish(vault, numbered(i, sizes[i])).value(), 1u) << i;
  }
  for (std::uint64_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(i);
    Received r = b_->receive(on_b);
    ASSERT_TRUE(r.payload.has_value());
    EXPECT_TRUE(*r.payload == numbered(i, sizes[i]));
  }
  EXPECT_EQ(b_->fanout().malformed(), 0u);
}

TEST_F(RedisServerFanout, PayloadsOfManyMegabytesCrossWhole) {
  const http::Uuid vault = fresh_vault();
  ForwardReceiver on_b = b_->subscribe(vault);
  StatelessForwardPayload big;
  big.snapshots.push_back({"d", 1, Bytes(24u << 20)});
  std::mt19937 random(5);
  for (auto& byte : big.snapshots[0].payload) byte = static_cast<std::uint8_t>(random());
  EXPECT_EQ(a_->publish(vault, big).value(), 1u);
  Received r = b_->receive(on_b, 30s);
  ASSERT_TRUE(r.payload.has_value());
  EXPECT_TRUE(*r.payload == big);
}

std::int64_t keys_in(Instance& via) {
  auto reply = via.run(via.client().command(RedisCommand::of("DBSIZE")));
  return reply && reply->integer() ? *reply->integer() : -1;
}

TEST(RedisServerLargest, APayloadAtTheBodyLimitCrossesARedisThatCutsOffLargeSubscribers) {
  // An 80 MiB body whose payload is one JSON string carries almost 80 MiB.
  // Subscribers of this server are cut off past 2 MiB of output, far less
  // than Redis's default: the payload travels apart and nobody is cut off.
  OwnServer server({"client-output-buffer-limit pubsub 2mb 1mb 60"});
  // A sanitizer build on a busy machine takes many seconds over one 80 MiB
  // reply; the deadline is not what this case is about.
  const RedisClientOptions patient{.reply_timeout = std::chrono::seconds(120)};
  Instance a(server.uri(), patient);
  Instance b(server.uri(), patient);
  const http::Uuid vault = fresh_vault();
  StatelessForwardPayload big;
  big.ops.push_back({"d", 1, Bytes((80u << 20) - 64, 7)});

  // Nobody else waits: its body is not kept.
  EXPECT_EQ(a.run(a.fanout().publish(vault, big), 120s).value(), 0u);
  EXPECT_EQ(keys_in(a), 0);

  ForwardReceiver on_b = b.subscribe(vault);
  const auto published_at = std::chrono::steady_clock::now();
  // Generous limits: sanitizer builds take many seconds over a message this large.
  EXPECT_EQ(a.run(a.fanout().publish(vault, big), 120s).value(), 1u);
  // The body waits for B under a key that expires by itself (unless this
  // build was too slow to look before it did).
  if (std::chrono::steady_clock::now() - published_at < FORWARD_BODY_TTL / 2) {
    auto scan = a.run(a.client().command(RedisCommand::of("KEYS", std::string(FORWARD_BODY_PREFIX) + "*")));
    ASSERT_TRUE(scan && scan->array() && scan->array()->size() == 1 && (*scan->array())[0].bulk());
    const std::string key = *(*scan->array())[0].bulk();
    EXPECT_EQ(key.size(), FORWARD_BODY_PREFIX.size() + 32);
    auto ttl = a.run(a.client().command(RedisCommand::of("PTTL", key)));
    ASSERT_TRUE(ttl && ttl->integer());
    EXPECT_GT(*ttl->integer(), 0);
    EXPECT_LE(*ttl->integer(), std::chrono::milliseconds(FORWARD_BODY_TTL).count());
  }
  Received r = b.receive(on_b, 120s);
  ASSERT_TRUE(r.payload.has_value());
  EXPECT_TRUE(*r.payload == big);
  EXPECT_EQ(b.client().outages(), 0u);
  EXPECT_EQ(a.publish(vault, numbered(1)).value(), 1u);  // and B is still subscribed
  EXPECT_EQ(b.receive(on_b).payload, numbered(1));
}

void expect_logged_outage(const RelayError& error) {
  EXPECT_EQ(error.kind, RelayErrorKind::Internal);
  EXPECT_TRUE(error.logged);
  EXPECT_THAT(error.text, ::testing::HasSubstr("Redis unavailable"));
}

TEST(RedisServerFanoutOutage, CallsFailWhileRedisIsAwayAndWaitingPullsAreServedAgainAfterwards) {
  OwnServer server;
  const RedisClientOptions quick{.connect_timeout = 1000ms, .first_backoff = 50ms, .max_backoff = 200ms};
  Instance a(server.uri(), quick);
  Instance b(server.uri(), quick);
  const http::Uuid vault = fresh_vault();
  ForwardReceiver waiting = b.subscribe(vault);

  server.script("halt");
  // Every call that needs Redis fails at once, marked as logged (the client
  // wrote the outage's one line).
  for (int i = 0; i < 500; ++i) {  // until the instances have noticed
    if (!a.publish(vault, numbered(1)).has_value()) break;
    std::this_thread::sleep_for(10ms);
  }
  auto published = a.publish(vault, numbered(1));
  ASSERT_FALSE(published.has_value());
  expect_logged_outage(published.error());
  Subscribed subscribed = b.try_subscribe(fresh_vault());
  for (int i = 0; i < 500 && subscribed.receiver; ++i) {
    std::this_thread::sleep_for(10ms);
    subscribed = b.try_subscribe(fresh_vault());
  }
  ASSERT_TRUE(subscribed.error.has_value());
  expect_logged_outage(*subscribed.error);
  // Nothing reached the waiting pull: a failed publish hands nothing on.
  EXPECT_FALSE(b.receive(waiting, 100ms).payload.has_value());

  server.script("resume");
  // The waiting pull's subscription comes back by itself.
  ASSERT_TRUE(wait_subscribers(a, vault, 1));
  EXPECT_EQ(a.publish(vault, numbered(2)).value(), 1u);
  EXPECT_EQ(b.receive(waiting).payload, numbered(2));
  EXPECT_EQ(a.client().outages(), 1u);
  EXPECT_EQ(b.client().outages(), 1u);
}

// The contract of every fan-out engine, on one instance.
std::shared_ptr<ForwardFanout> make_redis_fanout(asio::any_io_executor) {
  auto instance = std::make_shared<Instance>(testing::test_server());
  return std::shared_ptr<ForwardFanout>(instance, &instance->fanout());
}

using testing::FanoutFactory;
using testing::ForwardFanoutContract;
INSTANTIATE_TEST_SUITE_P(RedisServer, ForwardFanoutContract,
                         ::testing::Values(FanoutFactory{"redis", make_redis_fanout}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::relay
