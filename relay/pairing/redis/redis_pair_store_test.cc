// The Redis pairing store against the test run's own redis-server: the
// contract every engine meets, then what only a store shared by several
// relay instances must show: each instance here is an engine with a client
// (two connections) of its own, as a separate process would have.
#include "relay/pairing/redis/redis_pair_store.h"

#include "relay/base/base64url.h"
#include "relay/base/logging.h"
#include "relay/pairing/pair_session_store_contract.h"
#include "relay/redis/redis_test_harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::relay::testing {
namespace {

namespace asio = boost::asio;
using core::SasDecision;

// The store with the client it owns here (in the relay the client is shared
// and stopped by start-up); dropping it stops the client.
std::shared_ptr<RedisPairStore> start_store(asio::any_io_executor executor, RedisPairStoreOptions options,
                                            core::PairClock clock) {
  // The deleter below waits for the client's stop to run on this executor, so the last reference
  // must go while the executor still has a free thread: dropped from its only thread, the wait
  // would not end.
  auto client = RedisClient::start(executor, RedisClientOptions{.uri = test_server()});
  // Made with a plain new because the shared_ptr needs a deleter of its own: it deletes the store
  // first and stops the client after, the order the store asks of whoever owns the client.
  auto* store = new RedisPairStore(client, std::move(options), std::move(clock));
  return std::shared_ptr<RedisPairStore>(store, [client, executor](RedisPairStore* s) {
    delete s;
    asio::co_spawn(executor, client->stop(), asio::use_future).get();
  });
}

// The factory the contract suite calls. It sets limits and prefix and leaves the rest at the
// defaults, so the contract runs with one hour of grace and 64 attempts.
std::shared_ptr<PairSessionStore> make_redis_store(core::PairMachineConfig limits, core::PairClock clock,
                                                   asio::any_io_executor executor) {
  return start_store(executor, RedisPairStoreOptions{.limits = limits, .key_prefix = own_name("pair") + ":"},
                     std::move(clock));
}

// "RedisServer": the run's Redis fixture starts the server these need.
INSTANTIATE_TEST_SUITE_P(RedisServer, PairSessionStoreContract,
                         ::testing::Values(PairStoreFactory{"redis", make_redis_store}),
                         [](const auto& info) { return info.param.name; });

// Folds a result into one string to compare: the status name, or for an error the HTTP status and
// the client's text, as in "400 pair session expired". This overload is not a template, so it wins
// over the one below for bundle results.
std::string answer_of(const RelayResult<core::PairBundleStatus>& r) {
  if (!r) return std::to_string(status_of(r.error().kind)) + " " + std::string(client_text(r.error()));
  // Picked by the enum's number, so the order has to follow PairBundleStatus::Kind; a kind added
  // there needs its name at the same place here.
  static constexpr const char* names[] = {"waiting", "ready", "consumed", "rejected", "expired"};
  return names[static_cast<int>(r->kind)];
}

// For results whose value the caller checks itself or does not need: success is just "ok", and an
// error reads as above.
template <class T>
std::string answer_of(const RelayResult<T>& r) {
  if (r) return "ok";
  return std::to_string(status_of(r.error().kind)) + " " + std::string(client_text(r.error()));
}

// Several relay instances on one Redis, with one clock between them.
class RedisServerPairStore : public ::testing::Test {
 protected:
  // Four, so that the four steps of upload() below each go through a different instance.
  static constexpr int INSTANCES = 4;

  // A skip returns from here with raw_ null and no instances, but TearDown still runs, which is
  // why it tests raw_ first.
  void SetUp() override {
    if (!std::getenv("TARNWICK_TEST_REDIS")) GTEST_SKIP() << "TARNWICK_TEST_REDIS is not set (ctest sets it)";
    raw_ = RedisClient::start(pool_.get_executor(), RedisClientOptions{.uri = test_server()});
    for (int i = 0; i < INSTANCES; ++i) instances_.push_back(start(core::PairMachineConfig{}));
  }
  void TearDown() override {
    // The order matters: dropping an instance and stopping raw_ both wait for work on the pool, so
    // the pool is joined last. Once joined it would run nothing, and those waits would hang.
    instances_.clear();
    if (raw_) run(raw_->stop());
    pool_.join();
  }

  // The shared prefix and clock make the stores it returns instances of one pairing store. Limits
  // are per call, so a test can start further instances with smaller ones.
  std::shared_ptr<RedisPairStore> start(core::PairMachineConfig limits) {
    return start_store(pool_.get_executor(), RedisPairStoreOptions{.limits = limits, .key_prefix = prefix_},
                       clock_.as_clock());
  }
  // Wraps around, so loops can pass their counter: index 5 is instance 1.
  RedisPairStore& instance(std::size_t i) { return *instances_[i % instances_.size()]; }

  template <class T>
  T run(asio::awaitable<T> call) {
    // Blocks the test's thread until the call is done and rethrows what it threw.
    return asio::co_spawn(pool_, std::move(call), asio::use_future).get();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> call) {
    // Starts the call without waiting, so several run at once on the pool's four threads; the
    // caller collects the answers from the futures.
    return asio::co_spawn(pool_, std::move(call), asio::use_future);
  }

  // A raw command on the store's Redis; must not fail.
  RedisReply redis(RedisCommand command) {
    // A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
    // value; the caller then goes on with an empty reply.
    auto reply = run(raw_->command(std::move(command)));
    EXPECT_TRUE(reply) << reply.error().text;
    return reply ? *reply : RedisReply();
  }
  std::int64_t count(const std::string& key) {
    // ZCARD answers 0 for a missing key, so an emptied set and a set that does not exist look the
    // same here. -1 marks a reply that is no number, which no expected count can match.
    auto n = redis(RedisCommand::of("ZCARD", key));
    return n.integer() ? *n.integer() : -1;
  }
  // The session keys of this test's store.
  std::size_t stored_sessions() {
    // Counts the records Redis still holds, expired and consumed sessions included, so it can
    // differ from the sizes of the sets.
    auto keys = redis(RedisCommand::of("KEYS", prefix_ + "session:*"));
    return keys.array() ? keys.array()->size() : 0;
  }

  core::PairSessionCreated open(std::size_t via, boost::uuids::uuid vault = VAULT_A) {
    // When the create fails the test is marked failed and continues with an empty session, so the
    // steps after it fail too.
    auto created = run(instance(via).create(create_params(vault)));
    EXPECT_TRUE(created) << answer_of(created);
    return created ? *created : core::PairSessionCreated{};
  }
  // Each step through another instance.
  void upload(const core::PairSessionCreated& s) {
    // Takes a new session to the point where its bundle can be collected: client auth, both
    // confirmations, then the upload. As the instances share nothing but Redis, each step works
    // only if the previous one's write reached it. A failed ASSERT leaves this helper, not the
    // calling test.
    const auto join = core::PairTokenHash::of(s.join_token);
    const auto host = core::PairTokenHash::of(s.host_token);
    ASSERT_EQ(answer_of(run(instance(1).submit_client_auth(s.session_id, join, client_auth_payload()))), "ok");
    ASSERT_EQ(answer_of(run(instance(2).confirm(s.session_id, host, SasDecision::Accept))), "ok");
    ASSERT_EQ(answer_of(run(instance(3).confirm(s.session_id, join, SasDecision::Accept))), "ok");
    ASSERT_EQ(answer_of(run(instance(0).upload_bundle(s.session_id, host, BUNDLE))), "ok");
  }

  // Starts at the real time because Redis expires keys by its own clock: records are given
  // absolute expiry times, and a fake time far in the past would have them dropped at once.
  FakeClock clock_{core::system_now_ms()};
  asio::thread_pool pool_{4};
  // Has to stay above keys_, which is built from it: members are initialised in the order of their
  // declaration.
  std::string prefix_ = own_name("pair") + ":";
  std::vector<std::shared_ptr<RedisPairStore>> instances_;
  std::shared_ptr<RedisClient> raw_;  // for looking at what the store wrote
  RedisPairKeys keys_{prefix_};
};

TEST_F(RedisServerPairStore, ConcurrentCollectionsThroughEveryInstanceGiveOneReady) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // The round picks the creating instance too, so ten rounds open sessions through each of the
    // four.
    const auto s = open(round);
    upload(s);
    std::vector<std::future<RelayResult<core::PairBundleStatus>>> collections;
    for (int i = 0; i < 40; ++i) {
      // 40 calls over four instances are ten on each, all for the same session and token.
      collections.push_back(spawn(instance(i).consume_bundle(s.session_id, core::PairTokenHash::of(s.join_token))));
    }
    int ready = 0;
    int consumed = 0;
    for (auto& f : collections) {
      auto got = f.get();
      // Adds 0 or 1. A Ready with the wrong bundle counts neither here nor as consumed, so it
      // fails both totals below.
      ready += got && got->kind == core::PairBundleStatus::Kind::Ready && got->bundle_b64 == BUNDLE;
      consumed += answer_of(got) == "consumed";
    }
    EXPECT_EQ(ready, 1);
    // 40 less the one Ready. A collection that lost the race loads again and finds the session
    // consumed, so it must hear that and not an error.
    EXPECT_EQ(consumed, 39);
  }
}

TEST_F(RedisServerPairStore, ConcurrentStepsOnOneSessionLoseNoWrite) {
  // Both confirmations at once, through two instances: a write based on a
  // stale load would drop the other side's.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto s = open(round);
    const auto host = core::PairTokenHash::of(s.host_token);
    const auto join = core::PairTokenHash::of(s.join_token);
    ASSERT_EQ(answer_of(run(instance(0).submit_client_auth(s.session_id, join, client_auth_payload()))), "ok");
    // Neighbouring indexes, so the two sides are on different instances in every round: round 3
    // uses instances 3 and 0.
    auto by_host = spawn(instance(round).confirm(s.session_id, host, SasDecision::Accept));
    auto by_joiner = spawn(instance(round + 1).confirm(s.session_id, join, SasDecision::Accept));
    ASSERT_EQ(answer_of(by_host.get()), "ok");
    ASSERT_EQ(answer_of(by_joiner.get()), "ok");
    // Asked through a third instance (in round 3, instance 1), which took no part in the
    // confirmations and can know of them only from Redis.
    auto poll = run(instance(round + 2).poll_client_auth(s.session_id, host));
    ASSERT_TRUE(poll) << answer_of(poll);
    // Both flags in one record: had one write replaced the other, its side would be missing here
    // although both calls answered "ok".
    EXPECT_TRUE(poll->host_confirmed && poll->join_confirmed);
  }
}

TEST_F(RedisServerPairStore, AnUploadThatLostARaceStoresTheWholeBundle) {
  // The host confirms again while its upload is on the way: the upload's
  // write loses and its next round must still have the bundle to store.
  const std::string bundle(1 << 20, 'b');
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const auto s = open(round);
    const auto host = core::PairTokenHash::of(s.host_token);
    const auto join = core::PairTokenHash::of(s.join_token);
    ASSERT_EQ(answer_of(run(instance(0).submit_client_auth(s.session_id, join, client_auth_payload()))), "ok");
    // Both sides accept before the race starts, so the upload is already allowed and the
    // confirmations below change nothing it depends on except the record's version.
    ASSERT_EQ(answer_of(run(instance(0).confirm(s.session_id, join, SasDecision::Accept))), "ok");
    ASSERT_EQ(answer_of(run(instance(0).confirm(s.session_id, host, SasDecision::Accept))), "ok");
    auto upload = spawn(instance(round).upload_bundle(s.session_id, host, bundle));
    std::vector<std::future<RelayResult<core::PairRole>>> confirms;
    for (int i = 1; i < 8; ++i) {
      // Seven confirmations against one upload: i = 4 lands on the upload's own instance and the
      // other six are spread over the remaining three, two on each.
      confirms.push_back(spawn(instance(round + i).confirm(s.session_id, host, SasDecision::Accept)));
    }
    // Repeating an accepted confirmation has to answer "ok" again, also when it had to be rerun
    // after losing to the upload.
    for (auto& f : confirms) ASSERT_EQ(answer_of(f.get()), "ok");
    ASSERT_EQ(answer_of(upload.get()), "ok");
    auto got = run(instance(round + 1).consume_bundle(s.session_id, join));
    ASSERT_TRUE(got && got->kind == core::PairBundleStatus::Kind::Ready) << answer_of(got);
    // Compared inside EXPECT_TRUE so that a failure prints the size that came back and not two
    // strings of a mebibyte each.
    EXPECT_TRUE(got->bundle_b64 == bundle) << got->bundle_b64.size() << " bytes came back";
  }
}

TEST_F(RedisServerPairStore, TheVaultLimitHoldsAcrossInstancesAndARefusalStoresNothing) {
  // 80 creates of one vault at once, spread over the instances: 64 live
  // sessions at most, however the counts and inserts interleave.
  std::vector<std::future<RelayResult<core::PairSessionCreated>>> creates;
  // 20 creates on each instance. They compete for the same 64 places, so an insert based on an
  // outdated count has to be turned down and counted again.
  for (int i = 0; i < 80; ++i) creates.push_back(spawn(instance(i).create(create_params(VAULT_A))));
  std::vector<core::PairSessionCreated> created;
  int refused = 0;
  for (auto& f : creates) {
    auto got = f.get();
    if (got) {
      created.push_back(*got);
    } else {
      // The refused must hear the vault's limit. Any other text would mean that a create gave up
      // racing or failed, which is not what is tested.
      EXPECT_EQ(answer_of(got), "429 too many active pair sessions for vault (max=64)");
      ++refused;
    }
  }
  // 64 and 16 make up the 80: no place is left unused and none is given twice. An ASSERT, because
  // created.front() is used further down.
  ASSERT_EQ(created.size(), 64u);
  EXPECT_EQ(refused, 16);
  // Looks at Redis itself: a record or set member left behind by one of the 16 refusals would show
  // up in these two numbers.
  EXPECT_EQ(stored_sessions(), 64u);
  EXPECT_EQ(count(keys_.vault(VAULT_A)), 64);

  // The 65th is refused wherever it is created; another vault is not.
  for (int via = 0; via < INSTANCES; ++via) {
    EXPECT_EQ(answer_of(run(instance(via).create(create_params(VAULT_A)))),
              "429 too many active pair sessions for vault (max=64)");
  }
  // 64 sessions of one vault and one of the other make the 65 below; the refusals in the loop
  // above added none.
  EXPECT_EQ(answer_of(run(instance(0).create(create_params(VAULT_B)))), "ok");
  EXPECT_EQ(stored_sessions(), 65u);

  // A consumed session leaves the vault's count (not the store's).
  upload(created.front());
  ASSERT_EQ(answer_of(run(instance(2).consume_bundle(created.front().session_id,
                                                     core::PairTokenHash::of(created.front().join_token)))),
            "ready");
  // 64 less the consumed one, while the set of the whole store keeps its 65, because the consumed
  // session still has its record.
  EXPECT_EQ(count(keys_.vault(VAULT_A)), 63);
  EXPECT_EQ(count(keys_.all()), 65);
  // The freed place can be taken once: this create brings the vault back to 64, and the next one
  // is refused on another instance.
  EXPECT_EQ(answer_of(run(instance(3).create(create_params(VAULT_A)))), "ok");
  EXPECT_EQ(answer_of(run(instance(1).create(create_params(VAULT_A)))),
            "429 too many active pair sessions for vault (max=64)");
}

TEST_F(RedisServerPairStore, TheStoreLimitCountsEveryVaultOnEveryInstance) {
  // Small limits, so that the total is reached with a few vaults.
  std::vector<std::shared_ptr<RedisPairStore>> small;
  // The total has to be the limit that bites: six vaults with three sessions each would allow 18,
  // more than the 10 set here.
  for (int i = 0; i < INSTANCES; ++i) small.push_back(start({.max_active_sessions_per_vault = 3, .max_sessions = 10}));
  std::vector<std::future<RelayResult<core::PairSessionCreated>>> creates;
  for (int i = 0; i < 24; ++i) {
    // Four creates for each of the six vaults, arriving through two instances: vault 1 gets i = 1,
    // 7, 13 and 19, which are instances 1, 3, 1 and 3.
    const auto vault = uuid_of(fmt::format("00000000-0000-4000-8000-{:012}", i % 6).c_str());
    creates.push_back(spawn(small[i % INSTANCES]->create(create_params(vault))));
  }
  int ok = 0;
  for (auto& f : creates) ok += f.get().has_value();
  // Exactly 10 in whatever order the calls finish: with fewer stored, some vault would still have
  // room and its creates would not have been refused.
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(stored_sessions(), 10u);
  // A vault without any session, so its own limit cannot be the reason; the text must name the
  // store's.
  EXPECT_EQ(answer_of(run(small[0]->create(create_params(uuid_of("00000000-0000-4000-8000-0000000000ff"))))),
            "429 pair session capacity reached (max=10); retry later");
}

TEST_F(RedisServerPairStore, RecordsHoldNoTokenAtAnyStep) {
  const auto s = open(0);
  std::vector<std::string> secrets;
  // Each token is searched for in two forms, the text the client holds and the bytes it decodes
  // to, since a record could carry either.
  for (const std::string& token : {s.host_token, s.join_token}) {
    secrets.push_back(token);
    auto raw = decode_b64url(token);
    ASSERT_TRUE(raw);
    secrets.emplace_back(raw->begin(), raw->end());
  }
  // Joins everything Redis holds for this session, the hash and the members of both sets, into one
  // string and searches that. An ASSERT that fails in here ends the lambda, not the test.
  const auto check = [&](const char* after) {
    SCOPED_TRACE(after);
    auto fields = redis(RedisCommand::of("HGETALL", keys_.session(s.session_id)));
    ASSERT_TRUE(fields.array());
    // HGETALL answers names and values in turn, so two fields are four elements. A third field
    // would fail here and make its author look at what it stores.
    ASSERT_EQ(fields.array()->size(), 4u);  // v and r
    std::string everything;
    for (const auto& f : *fields.array()) everything += *f.bulk();
    for (const std::string& key : {keys_.all(), keys_.vault(VAULT_A)}) {
      auto members = redis(RedisCommand::of("ZRANGE", key, "0", "-1"));
      for (const auto& m : *members.array()) everything += *m.bulk();
    }
    for (const auto& secret : secrets) EXPECT_EQ(everything.find(secret), std::string::npos);
    const auto hash = core::PairTokenHash::of(s.join_token);
    // The counterpart of the search above: the hash must be found as its 32 raw bytes. Without
    // this, an empty or wrongly read record would pass.
    EXPECT_NE(everything.find(std::string(reinterpret_cast<const char*>(hash.bytes.data()), 32)), std::string::npos);
  };
  check("create");
  ASSERT_TRUE(run(instance(1).join_info(s.session_id, core::PairTokenHash::of(s.join_token))));
  upload(s);
  check("upload");
  // Collected after the second check, so that the third sees the record as the collection left it.
  ASSERT_EQ(answer_of(run(instance(2).consume_bundle(s.session_id, core::PairTokenHash::of(s.join_token)))), "ready");
  check("collection");
}

TEST_F(RedisServerPairStore, AMalformedRecordAnswers500ToEveryStep) {
  const auto s = open(0);
  const auto join = core::PairTokenHash::of(s.join_token);
  const auto host = core::PairTokenHash::of(s.host_token);
  const std::string key = keys_.session(s.session_id);
  // The cases are made from a record the store wrote itself, so each has one thing wrong and the
  // refusal can be put down to that.
  auto record = redis(RedisCommand::of("HGET", key, "r"));
  ASSERT_TRUE(record.bulk());
  const std::string good = *record.bulk();
  const struct {
    const char* why;
    std::string version;
    std::string record;
  } cases[] = {
      {"cut short", "1", good.substr(0, good.size() - 1)},
      {"another magic", "1", "XXXX" + good.substr(4)},
      {"a version that is no number", "one", good},
      {"version 0", "0", good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Sets both fields each time, so a case starts from the good record and not from what the case
    // before it left.
    redis(RedisCommand::of("HSET", key, "v", c.version, "r", c.record));
    // The calls are only wrapped here and run in the loop below, so each case meets them with its
    // own bad record in place. Both tokens are the right ones: the 500 cannot come from a token
    // mismatch.
    const std::vector<std::pair<const char*, std::function<std::string()>>> steps = {
        {"join info", [&] { return answer_of(run(instance(1).join_info(s.session_id, join))); }},
        {"client auth",
         [&] { return answer_of(run(instance(2).submit_client_auth(s.session_id, join, client_auth_payload()))); }},
        {"poll", [&] { return answer_of(run(instance(3).poll_client_auth(s.session_id, host))); }},
        {"confirm", [&] { return answer_of(run(instance(0).confirm(s.session_id, host, SasDecision::Reject))); }},
        {"upload", [&] { return answer_of(run(instance(1).upload_bundle(s.session_id, host, BUNDLE))); }},
        {"collection", [&] { return answer_of(run(instance(2).consume_bundle(s.session_id, join))); }},
        {"look", [&] { return answer_of(run(instance(3).peek_bundle(s.session_id, join))); }},
    };
    // The client gets the same general text for each step; the cause is only in the error's own
    // text, checked next.
    for (const auto& [name, call] : steps) EXPECT_EQ(call(), "500 internal error") << name;
    // Not logged by the store: the response logs it, with the session and why.
    auto refused = run(instance(0).join_info(s.session_id, join));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().logged);
    EXPECT_NE(refused.error().text.find("malformed pair session record " + boost::uuids::to_string(s.session_id)),
              std::string::npos)
        << refused.error().text;
  }
  // Nothing was written over the bad record.
  auto after = redis(RedisCommand::of("HGET", key, "r"));
  // The last case put the good record under version 0, so the good bytes are what must still be
  // there after the confirm, upload and collection that were refused.
  EXPECT_EQ(after, RedisReply(good));
}

TEST_F(RedisServerPairStore, RedisKeepsARecordOnePurgePeriodPastItsExpiry) {
  const auto s = open(0);
  auto at = redis(RedisCommand::of("PEXPIRETIME", keys_.session(s.session_id)));
  ASSERT_TRUE(at.integer());
  // 3'600'000 ms is the default expiry_grace of one hour. PEXPIRETIME gives the absolute time in
  // Unix milliseconds, so the comparison does not depend on how long the test took.
  EXPECT_EQ(static_cast<std::uint64_t>(*at.integer()), s.expires_at_ms + 3'600'000);
  for (const std::string& key : {keys_.all(), keys_.vault(VAULT_A)}) {
    auto set_at = redis(RedisCommand::of("PEXPIRETIME", key));
    ASSERT_TRUE(set_at.integer());
    // The sets last as long as the record. If they went earlier, a live session would drop out of
    // the counts and the limits would let in too many.
    EXPECT_EQ(*set_at.integer(), *at.integer()) << key;
  }
  // A later session pushes the sets' expiry on; an earlier one does not pull
  // it back.
  clock_.set(clock_.now() + 1000);
  const auto later = open(1);
  // From one second after the first session's creation to one second before it, so the session
  // opened next expires 2000 ms before `later`.
  clock_.set(clock_.now() - 2000);
  open(2);
  auto set_at = redis(RedisCommand::of("PEXPIRETIME", keys_.all()));
  // Still the expiry of `later`. Had the last create simply set its own, the set would go two
  // seconds before the record of `later`.
  EXPECT_EQ(static_cast<std::uint64_t>(*set_at.integer()), later.expires_at_ms + 3'600'000);
}

TEST_F(RedisServerPairStore, ASessionAtTheEndOfTimeKeepsItsRecordAsLongAsRedisCan) {
  // Leaves one second before the 64-bit clock ends, so adding a lifetime would wrap round to a
  // time near zero; the expiry has to stop at the maximum.
  clock_.set(std::numeric_limits<std::uint64_t>::max() - 1000);
  const auto s = open(0);
  EXPECT_EQ(s.expires_at_ms, std::numeric_limits<std::uint64_t>::max());
  auto at = redis(RedisCommand::of("PEXPIRETIME", keys_.session(s.session_id)));
  // Redis keeps expiry times as signed 64-bit numbers, so neither this expiry nor the grace on top
  // of it fits; the largest signed value is stored.
  EXPECT_EQ(at, RedisReply(std::numeric_limits<std::int64_t>::max()));
  // Shows that the record is really there: a wrapped or negative expiry would have made Redis drop
  // it at once.
  EXPECT_TRUE(run(instance(1).join_info(s.session_id, core::PairTokenHash::of(s.join_token))));
}

TEST_F(RedisServerPairStore, ThePurgeEmptiesTheSetsAndTheRulesStillAnswerExpired) {
  const auto early = open(0, VAULT_A);
  const auto also_early = open(1, VAULT_B);
  // Has to expire after the two sessions above, since it is the one that must survive the purge.
  // It shares a vault with `early`, so that vault's set is thinned out and not emptied.
  auto late = run(instance(2).create(create_params(VAULT_A, 1'800'000)));
  ASSERT_TRUE(late);
  // One millisecond past the expiry of `early`, and of `also_early` too, as the clock stood still
  // between the two.
  clock_.set(early.expires_at_ms + 1);
  run(instance(3).purge_expired());
  // Only `late` is left, counted once in the store's set and once in its vault's; the other vault
  // has none.
  EXPECT_EQ(count(keys_.all()), 1);
  EXPECT_EQ(count(keys_.vault(VAULT_A)), 1);
  EXPECT_EQ(count(keys_.vault(VAULT_B)), 0);
  // The records stay for Redis to drop: the first step that meets one hears
  // "expired", the next "not found".
  EXPECT_EQ(stored_sessions(), 3u);
  const auto host = core::PairTokenHash::of(also_early.host_token);
  // The record is past its expiry but within the grace, so the rules can still tell "expired".
  // That answer also removes it, which is why the same call through the next instance finds
  // nothing and the count falls from 3 to 2.
  EXPECT_EQ(answer_of(run(instance(0).poll_client_auth(also_early.session_id, host))), "400 pair session expired");
  EXPECT_EQ(answer_of(run(instance(1).poll_client_auth(also_early.session_id, host))),
            "400 pair session not found or expired");
  EXPECT_EQ(stored_sessions(), 2u);
  EXPECT_TRUE(run(instance(1).join_info(late->session_id, core::PairTokenHash::of(late->join_token))));
}

// Redis stopped and started again under the instances.
TEST(RedisServerPairStoreOutage, RedisAwayAnswers500LoggedOnceAndTheStoreRecovers) {
  install_logging(LogFilter::all(LogLevel::Info), false);
  // A server of its own, as stopping the one shared by the run would break the other tests.
  OwnServer server;
  // The process id keeps test processes that run side by side from writing to one file.
  const std::string log_path =
      (std::filesystem::temp_directory_path() / fmt::format("redis-pair-outage-{}.log", ::getpid())).string();
  CapturedStdout log(log_path);
  asio::thread_pool pool(2);
  {
    // Short waits between connection attempts, at most 200 ms, so the recovery below does not hold
    // up the test.
    auto client = RedisClient::start(pool.get_executor(), RedisClientOptions{.uri = server.uri(),
                                                                             .connect_timeout = 1000ms,
                                                                             .first_backoff = 50ms,
                                                                             .max_backoff = 200ms});
    RedisPairStore store(client, RedisPairStoreOptions{});
    const auto run = [&pool](auto call) { return asio::co_spawn(pool, std::move(call), asio::use_future).get(); };
    // Opened before the outage, so that the collections below ask for a session that did exist.
    auto before = run(store.create(create_params()));
    ASSERT_TRUE(before) << answer_of(before);

    server.script("halt");
    const auto join = core::PairTokenHash::of(before->join_token);
    for (int i = 0; i < 3; ++i) {
      auto create = run(store.create(create_params()));
      auto collect = run(store.consume_bundle(before->session_id, join));
      ASSERT_FALSE(create) << "created while Redis was away";
      ASSERT_FALSE(collect) << "collected while Redis was away";
      for (const RelayError& e : {create.error(), collect.error()}) {
        // Both a create and a collection must come back as errors already marked logged, or the
        // response would log the outage again for each request.
        EXPECT_EQ(e.kind, RelayErrorKind::Internal);
        EXPECT_TRUE(e.logged);
      }
    }
    // Returns nothing, so its failure could show only in the log; the count of "pairing purge
    // failed" below covers it.
    run(store.purge_expired());

    server.script("resume");
    // Waits for the client to report the connection, since a call made earlier could still hear
    // the outage.
    ASSERT_TRUE(log.wait_lines("Redis reachable again", 1));
    // Nothing was persisted: the old session is gone, new ones work.
    EXPECT_EQ(answer_of(run(store.consume_bundle(before->session_id, join))), "expired");
    auto after = run(store.create(create_params()));
    EXPECT_TRUE(after) << answer_of(after);
    // One line for seven failed calls: three creates, three collections and the purge.
    EXPECT_EQ(log.lines_with("Redis unavailable"), 1u);
    EXPECT_EQ(log.lines_with("pairing purge failed"), 0u);
    // The client is stopped while the pool still runs, after the store's last call; only then is
    // the pool joined.
    asio::co_spawn(pool, client->stop(), asio::use_future).get();
  }
  pool.join();
  log.restore();
}

}  // namespace
}  // namespace tarnwick::relay::testing
