// The Redis vault registry on the test run's Redis: the contract of every
// vault registry, and what only Redis shows: two instances racing, a key of
// another type, an outage.
#include "relay/registry/redis/redis_vault_registry.h"

#include "relay/redis/redis_test_harness.h"
#include "relay/registry/vault_registry_contract.h"

#include <gmock/gmock.h>

#include <thread>

namespace tarnwick::relay::testing {
namespace {

using namespace std::chrono_literals;

// An instance's registry and the client it runs on; the registry (declared
// last) goes first.
struct Instance {
  explicit Instance(const RedisUri& uri, RedisClientOptions options = {})
      : harness(std::make_unique<Harness>(uri, std::move(options))) {}

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return harness->run(std::move(work));
  }

  std::unique_ptr<Harness> harness;
  // Built from the harness's client, so harness has to stay declared above it: members are
  // initialised in declaration order.
  std::shared_ptr<RedisVaultRegistry> registry = std::make_shared<RedisVaultRegistry>(harness->shared());
};

// The suite's executor goes unused, because the instance brings a harness of its own to run the
// client.
std::shared_ptr<VaultRegistry> make_redis_registry(boost::asio::any_io_executor) {
  auto held = std::make_shared<Instance>(test_server());
  // The aliasing constructor returns a pointer to the registry that owns the whole Instance, so
  // the harness lives as long as the suite holds the registry.
  return std::shared_ptr<VaultRegistry>(held, held->registry.get());
}

INSTANTIATE_TEST_SUITE_P(RedisServer, VaultRegistryContract,
                         ::testing::Values(RegistryFactory{"redis", make_redis_registry}),
                         [](const auto& info) { return info.param.name; });

// Two instances, each with its own harness, on the same server: they stand for two relays of a
// cluster that share nothing but Redis.
class RedisServerRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the instances are not built and the test body does not
    // run.
    if (!std::getenv("TARNWICK_TEST_REDIS")) GTEST_SKIP() << "TARNWICK_TEST_REDIS is not set (ctest sets it)";
    a_ = std::make_unique<Instance>(test_server());
    b_ = std::make_unique<Instance>(test_server());
  }

  std::unique_ptr<Instance> a_;
  std::unique_ptr<Instance> b_;
};

TEST_F(RedisServerRegistry, TheFirstRegistrationWinsAcrossInstances) {
  const http::Uuid vault = random_vault();
  const std::string hash_a(64, 'a'), hash_b(64, 'b');
  // Both instances race to register the same vault under different tokens.
  auto from_a = std::async(std::launch::async, [&] { return a_->run(a_->registry->register_token(vault, hash_a)); });
  // Each run blocks its caller until the answer is there, so each registration needs its own
  // thread for the two to overlap.
  auto from_b = std::async(std::launch::async, [&] { return b_->run(b_->registry->register_token(vault, hash_b)); });
  auto ra = from_a.get();
  auto rb = from_b.get();
  // Each side is true only for a new registration; an error and a plain false both count as not
  // new. Unequal sides therefore mean one winner, whichever it is, and the lines below pick winner
  // and loser from ra alone.
  ASSERT_NE(ra.has_value() && *ra, rb.has_value() && *rb) << "exactly one registration is new";
  const std::string& winner = (ra.has_value() && *ra) ? hash_a : hash_b;
  const std::string& loser = (ra.has_value() && *ra) ? hash_b : hash_a;
  const auto& lost = (ra.has_value() && *ra) ? rb : ra;
  // The loser brought a different hash, so it must get an error, not the false of a repeated
  // registration.
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), RelayError::unauthorized());

  // Both instances are asked, so the one that lost the race must also accept the winner's hash and
  // refuse its own.
  for (Instance* instance : {a_.get(), b_.get()}) {
    EXPECT_EQ(instance->run(instance->registry->register_token(vault, winner)).value(), false);  // again: not new
    EXPECT_TRUE(instance->run(instance->registry->authorize(vault, winner)).has_value());
    EXPECT_TRUE(instance->run(instance->registry->verify_token(vault, winner)));
    // Besides the other hash, these differ from the stored one in length alone: 63 characters, 65
    // and none. A comparison that stopped at the shorter length would let them pass.
    const std::string refused[] = {loser, winner.substr(0, 63), winner + "a", ""};
    for (const auto& hash : refused) {
      SCOPED_TRACE(hash);
      EXPECT_EQ(instance->run(instance->registry->authorize(vault, hash)).error(), RelayError::unauthorized());
      EXPECT_FALSE(instance->run(instance->registry->verify_token(vault, hash)));
    }
    EXPECT_EQ(instance->run(instance->registry->authorize(random_vault(), winner)).error(), RelayError::unauthorized());
  }
}

TEST_F(RedisServerRegistry, AKeyOfAnotherTypeIsAnErrorNotARefusal) {
  const http::Uuid vault = random_vault();
  // RPUSH makes the vault's key a list, so both SET with GET and a plain GET draw an error reply.
  // That has to surface as Internal with Redis's text, since Unauthorized would blame the token.
  ASSERT_TRUE(a_->harness->command(RedisCommand::of("RPUSH", vault_token_key(vault), "x")).has_value());
  auto registered = a_->run(a_->registry->register_token(vault, std::string(64, 'a')));
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error().kind, RelayErrorKind::Internal);
  EXPECT_THAT(registered.error().text, ::testing::HasSubstr("WRONGTYPE"));
  auto authorized = a_->run(a_->registry->authorize(vault, std::string(64, 'a')));
  ASSERT_FALSE(authorized.has_value());
  EXPECT_EQ(authorized.error().kind, RelayErrorKind::Internal);
  // Registrations have no expiry, so the list would otherwise stay on the run's shared server.
  a_->harness->command(RedisCommand::of("DEL", vault_token_key(vault)));
}

void expect_logged_outage(const RelayError& error) {
  EXPECT_EQ(error.kind, RelayErrorKind::Internal);
  EXPECT_TRUE(error.logged);
  EXPECT_THAT(error.text, ::testing::HasSubstr("Redis unavailable"));
}

// Uses a server of its own, since halting the shared one would break other tests. The order
// matters: register while it is up, halt, wait for the failure, check each call, resume, wait for
// success, then count outages.
TEST(RedisServerRegistryOutage, CallsFailWhileRedisIsAwayAndSucceedAgainAfterwards) {
  OwnServer server;
  // Short backoffs let the client reconnect well within the polling loops below.
  Instance a(server.uri(), RedisClientOptions{.connect_timeout = 1000ms, .first_backoff = 50ms, .max_backoff = 200ms});
  const http::Uuid vault = random_vault();
  const std::string hash(64, 'c');
  ASSERT_EQ(a.run(a.registry->register_token(vault, hash)).value(), true);

  server.script("halt");
  // Every call fails at once, marked as logged (the client wrote the
  // outage's one line); verify_token reads that as false.
  auto authorized = a.run(a.registry->authorize(vault, hash));
  // At most 500 rounds of 10 ms, about 5 seconds of sleeping, so a client that never notices fails
  // the assertion below instead of hanging the test.
  for (int i = 0; i < 500 && authorized.has_value(); ++i) {  // until the client has noticed
    std::this_thread::sleep_for(10ms);
    authorized = a.run(a.registry->authorize(vault, hash));
  }
  ASSERT_FALSE(authorized.has_value());
  expect_logged_outage(authorized.error());
  auto registered = a.run(a.registry->register_token(random_vault(), hash));
  ASSERT_FALSE(registered.has_value());
  expect_logged_outage(registered.error());
  EXPECT_FALSE(a.run(a.registry->verify_token(vault, hash)));

  server.script("resume");
  // Reachable again (the restarted server may have kept nothing): a new
  // vault registers.
  RelayResult<bool> again = a.run(a.registry->register_token(random_vault(), hash));
  for (int i = 0; i < 500 && !again.has_value(); ++i) {
    std::this_thread::sleep_for(10ms);
    // A new vault for each try: if an earlier try had written its key but lost the reply,
    // repeating that vault would answer false and fail the check for true below.
    again = a.run(a.registry->register_token(random_vault(), hash));
  }
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_TRUE(*again);
  // Many calls failed between halt and resume, yet they must count as a single outage.
  EXPECT_EQ(a.harness->client().outages(), 1u);
}

}  // namespace
}  // namespace tarnwick::relay::testing
