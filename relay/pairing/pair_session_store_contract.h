// What every pairing store engine must answer, as a parameterised GoogleTest
// suite: an engine's test file includes this header and instantiates
// PairSessionStoreContract with a factory for its engine, e.g.
//   INSTANTIATE_TEST_SUITE_P(Memory, PairSessionStoreContract,
//                            ::testing::Values(PairStoreFactory{"memory", make_memory_store}));
// The factory gets the limits, the clock the rules must read (a fake that
// starts at the wall clock's reading, so an engine that also lets its
// records expire on the wall clock keeps them for the test) and an executor
// of a running pool of 4 threads, on which the suite awaits every call.
#pragma once

#include "core/pair/pair_test_support.h"
#include "relay/pairing/pair_session_store.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::relay::testing {

using namespace tarnwick::core::testing;

// One engine under test. SetUp calls make for every test, so it should return a store that holds
// no sessions left from an earlier one; the limit tests count from zero.
struct PairStoreFactory {
  std::string name;
  std::function<std::shared_ptr<PairSessionStore>(core::PairMachineConfig, core::PairClock,
                                                  boost::asio::any_io_executor)>
      make;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it a
// failure would show the struct as raw bytes.
inline void PrintTo(const PairStoreFactory& f, std::ostream* os) { *os << f.name; }

// Gives each test its own store, clock and pool. The tests call the store through run, and compare
// most results as short texts made by answer and bundle_answer, so that a failure shows what the
// client would have been told.
class PairSessionStoreContract : public ::testing::TestWithParam<PairStoreFactory> {
 protected:
  // Small limits, so that reaching them takes a few sessions.
  static constexpr core::PairMachineConfig LIMITS{.max_active_sessions_per_vault = 2, .max_sessions = 3};

  // The store reads time through clock_, so a test moves the store's time with clock_.set and
  // never has to sleep.
  void SetUp() override { store_ = GetParam().make(LIMITS, clock_.as_clock(), pool_.get_executor()); }
  void TearDown() override {
    // The store is dropped while the pool still runs, so an engine can finish its closing work
    // there. join then waits for what is left, and would not return if a living store kept work
    // outstanding.
    store_.reset();
    pool_.join();
  }

  // Awaits one call on the pool.
  template <class T>
  T run(boost::asio::awaitable<T> call) {
    // Blocks the test's thread until a pool thread has finished the call; get also rethrows what
    // the call threw. Don't use it on a pool thread, which would be held up waiting for the pool.
    return boost::asio::co_spawn(pool_, std::move(call), boost::asio::use_future).get();
  }

  // A refused create is recorded as a failure and an empty session returned, because GoogleTest's
  // ASSERT macros cannot be used in a function that returns a value.
  core::PairSessionCreated open(boost::uuids::uuid vault = VAULT_A) {
    auto created = run(store_->create(create_params(vault)));
    EXPECT_TRUE(created) << (created ? "" : created.error().text);
    return created ? *created : core::PairSessionCreated{};
  }

  // Does the handler's part: the store takes only hashes, while create returns the tokens in the
  // clear.
  static core::PairTokenHash hash(const std::string& token) { return core::PairTokenHash::of(token); }

  // "ok", or the status and client text of the refusal.
  template <class T>
  static std::string answer(const RelayResult<T>& r) {
    if (r) return "ok";
    return std::to_string(status_of(r.error().kind)) + " " + std::string(client_text(r.error()));
  }

  static std::string bundle_answer(const RelayResult<core::PairBundleStatus>& r) {
    if (!r) return answer(r);
    // Indexed by the numeric value of kind, so the names must keep the order of the enumerators,
    // and a new kind needs a name here.
    static constexpr const char* names[] = {"waiting", "ready", "consumed", "rejected", "expired"};
    std::string out = names[static_cast<int>(r->kind)];
    // Appended for every kind, so an answer of "consumed" that still carried the bundle would fail
    // its comparison.
    if (!r->bundle_b64.empty()) out += " " + r->bundle_b64;
    return out;
  }

  // Takes a newly opened session to the point where its bundle can be collected: client auth, both
  // confirmations, then the upload, which is refused without the client auth. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  void upload(const core::PairSessionCreated& s) {
    ASSERT_EQ(answer(run(store_->submit_client_auth(s.session_id, hash(s.join_token), client_auth_payload()))), "ok");
    ASSERT_EQ(answer(run(store_->confirm(s.session_id, hash(s.host_token), core::SasDecision::Accept))), "ok");
    ASSERT_EQ(answer(run(store_->confirm(s.session_id, hash(s.join_token), core::SasDecision::Accept))), "ok");
    ASSERT_EQ(answer(run(store_->upload_bundle(s.session_id, hash(s.host_token), BUNDLE))), "ok");
  }

  FakeClock clock_{core::system_now_ms()};
  boost::asio::thread_pool pool_{4};
  std::shared_ptr<PairSessionStore> store_;
};

TEST_P(PairSessionStoreContract, TheRoadDeliversTheBundleOnceAndALookNeverSpendsIt) {
  const auto s = open();
  const auto join = hash(s.join_token);
  const auto host = hash(s.host_token);

  auto info = run(store_->join_info(s.session_id, join));
  ASSERT_TRUE(info) << answer(info);
  // The expected messages come from a second create_params call, so this relies on it giving the
  // same values each time.
  EXPECT_EQ(*info, (core::PairJoinInfo{VAULT_A, HOST_DEVICE, create_params().host_spake_msg_b64,
                                       create_params().challenge_b64, s.expires_at_ms}));
  // Collecting too early must cost nothing: the same call gets the bundle further down.
  EXPECT_EQ(bundle_answer(run(store_->consume_bundle(s.session_id, join))), "waiting");
  ASSERT_EQ(answer(run(store_->submit_client_auth(s.session_id, join, client_auth_payload()))), "ok");

  auto host_role = run(store_->confirm(s.session_id, host, core::SasDecision::Accept));
  auto join_role = run(store_->confirm(s.session_id, join, core::SasDecision::Accept));
  ASSERT_TRUE(host_role && join_role);
  EXPECT_EQ(*host_role, core::PairRole::Host);
  EXPECT_EQ(*join_role, core::PairRole::Joiner);
  auto poll = run(store_->poll_client_auth(s.session_id, host));
  ASSERT_TRUE(poll);
  // The flags say that both sides have confirmed and that nobody has rejected; compare the
  // rejection test, where the last one is true.
  EXPECT_EQ(*poll, (core::PairClientAuthStatus{client_auth_payload(), true, true, false}));

  ASSERT_EQ(answer(run(store_->upload_bundle(s.session_id, host, BUNDLE))), "ok");
  EXPECT_EQ(bundle_answer(run(store_->peek_bundle(s.session_id, join))), "ready " + BUNDLE);
  EXPECT_EQ(bundle_answer(run(store_->peek_bundle(s.session_id, join))), "ready " + BUNDLE);
  EXPECT_EQ(bundle_answer(run(store_->consume_bundle(s.session_id, join))), "ready " + BUNDLE);
  EXPECT_EQ(bundle_answer(run(store_->consume_bundle(s.session_id, join))), "consumed");
  EXPECT_EQ(bundle_answer(run(store_->peek_bundle(s.session_id, join))), "consumed");
  // Once the bundle is spent, collecting or looking reports a status, while the other steps are
  // refused with an error.
  EXPECT_EQ(answer(run(store_->join_info(s.session_id, join))), "400 pair session already consumed");
}

TEST_P(PairSessionStoreContract, RefusalsReachTheClientAsTheRulesWordThem) {
  const auto s = open();
  const auto other = open(VAULT_B);
  upload(other);
  const auto join = hash(s.join_token);
  const auto host = hash(s.host_token);
  // The two sessions are at different stages: s has no client auth yet, and other already holds a
  // bundle. The calls are lambdas so that they run in the loop, under the trace that names them,
  // and not while the table is built.
  const struct {
    const char* why;
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      {"unknown session", [&] { return answer(run(store_->join_info(UNKNOWN_SESSION, join))); },
       "400 pair session not found or expired"},
      {"host token for the join token", [&] { return answer(run(store_->join_info(s.session_id, host))); },
       "401 missing or invalid auth token"},
      {"another session's token",
       [&] { return answer(run(store_->poll_client_auth(s.session_id, hash(other.host_token)))); },
       "401 missing or invalid auth token"},
      {"upload before the client auth", [&] { return answer(run(store_->upload_bundle(s.session_id, host, BUNDLE))); },
       "400 pair client auth not submitted"},
      {"second upload",
       [&] { return answer(run(store_->upload_bundle(other.session_id, hash(other.host_token), BUNDLE))); },
       "400 pair bundle already uploaded"},
      {"collection of an unknown session, whatever the token",
       [&] { return bundle_answer(run(store_->consume_bundle(UNKNOWN_SESSION, hash("nonsense")))); }, "expired"},
      {"collection with the host token",
       [&] { return bundle_answer(run(store_->consume_bundle(other.session_id, hash(other.host_token)))); },
       "401 missing or invalid auth token"},
      {"look with the host token",
       [&] { return bundle_answer(run(store_->peek_bundle(other.session_id, hash(other.host_token)))); },
       "401 missing or invalid auth token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.call(), c.expected);
  }
  // None of the refusals spent the bundle.
  EXPECT_EQ(bundle_answer(run(store_->consume_bundle(other.session_id, hash(other.join_token)))), "ready " + BUNDLE);
}

TEST_P(PairSessionStoreContract, RejectionIsFinalAndDiscardsTheBundle) {
  const auto s = open();
  upload(s);
  // The joiner accepted inside upload, so this also shows that a later rejection overrides an
  // earlier acceptance.
  ASSERT_EQ(answer(run(store_->confirm(s.session_id, hash(s.join_token), core::SasDecision::Reject))), "ok");
  EXPECT_EQ(bundle_answer(run(store_->consume_bundle(s.session_id, hash(s.join_token)))), "rejected");
  auto poll = run(store_->poll_client_auth(s.session_id, hash(s.host_token)));
  ASSERT_TRUE(poll);
  // The client's payload is gone too, while both confirmations stay on record beside the
  // rejection.
  EXPECT_EQ(*poll, (core::PairClientAuthStatus{std::nullopt, true, true, true}));
  // A wrong token gets the rejection and not a 401: the session's state is checked before the
  // token.
  EXPECT_EQ(answer(run(store_->confirm(s.session_id, hash("wrong"), core::SasDecision::Accept))),
            "400 pair session rejected");
}

TEST_P(PairSessionStoreContract, AnExpiredSessionAnswersExpiredThenIsGone) {
  const auto s = open();
  upload(s);
  // The last millisecond still counts as alive: the session answers at expires_at_ms and is
  // expired from expires_at_ms + 1.
  clock_.set(s.expires_at_ms);
  EXPECT_EQ(bundle_answer(run(store_->peek_bundle(s.session_id, hash(s.join_token)))), "ready " + BUNDLE);
  clock_.set(s.expires_at_ms + 1);
  // A look removes nothing, so the first poll below still finds the session and answers that it
  // expired. That poll removes it, which is why the same poll then no longer finds it.
  EXPECT_EQ(bundle_answer(run(store_->peek_bundle(s.session_id, hash(s.join_token)))), "expired");
  EXPECT_EQ(answer(run(store_->poll_client_auth(s.session_id, hash(s.host_token)))), "400 pair session expired");
  EXPECT_EQ(answer(run(store_->poll_client_auth(s.session_id, hash(s.host_token)))),
            "400 pair session not found or expired");
  // Collection reports a session that is gone as expired, so the joiner sees the same answer
  // before and after the removal.
  EXPECT_EQ(bundle_answer(run(store_->consume_bundle(s.session_id, hash(s.join_token)))), "expired");
}

TEST_P(PairSessionStoreContract, LimitsCountEverySessionOfTheStore) {
  const std::string vault_full = "429 too many active pair sessions for vault (max=2)";
  const std::string store_full = "429 pair session capacity reached (max=3); retry later";
  // Named for what happens to them later; both are active at first and fill the vault's limit of
  // 2, while the store still has room for a third.
  const auto rejected = open(VAULT_A);
  const auto consumed = open(VAULT_A);
  EXPECT_EQ(answer(run(store_->create(create_params(VAULT_A)))), vault_full);
  // A rejected session still counts for its vault; a consumed one does not.
  ASSERT_EQ(answer(run(store_->confirm(rejected.session_id, hash(rejected.host_token), core::SasDecision::Reject))),
            "ok");
  EXPECT_EQ(answer(run(store_->create(create_params(VAULT_A)))), vault_full);
  upload(consumed);
  ASSERT_EQ(bundle_answer(run(store_->consume_bundle(consumed.session_id, hash(consumed.join_token)))),
            "ready " + BUNDLE);
  // The vault now counts the rejected session and this one. The store counts those and the
  // consumed one, which makes 3 and fills it.
  EXPECT_EQ(answer(run(store_->create(create_params(VAULT_A)))), "ok");
  // Both still hold a place in the store, whatever the vault.
  EXPECT_EQ(answer(run(store_->create(create_params(VAULT_B)))), store_full);
  // Expired sessions free their places.
  clock_.set(rejected.expires_at_ms + 1);
  // purge_expired has not been called, so create itself must leave expired sessions out of its
  // count.
  EXPECT_EQ(answer(run(store_->create(create_params(VAULT_B)))), "ok");
}

TEST_P(PairSessionStoreContract, ConcurrentCollectionsDeliverTheBundleExactlyOnce) {
  const auto s = open();
  upload(s);
  std::vector<std::future<RelayResult<core::PairBundleStatus>>> collections;
  // All 32 calls are started before any result is read, so that they can overlap on the pool's 4
  // threads; run would take them one at a time and prove nothing about races.
  for (int i = 0; i < 32; ++i) {
    collections.push_back(boost::asio::co_spawn(pool_, store_->consume_bundle(s.session_id, hash(s.join_token)),
                                                boost::asio::use_future));
  }
  int ready = 0;
  int consumed = 0;
  for (auto& f : collections) {
    const std::string got = bundle_answer(f.get());
    ready += got == "ready " + BUNDLE;
    consumed += got == "consumed";
  }
  EXPECT_EQ(ready, 1);
  // 1 and 31 account for all 32 calls, so an error or any other answer would show up as a missing
  // one.
  EXPECT_EQ(consumed, 31);
}

}  // namespace tarnwick::relay::testing
