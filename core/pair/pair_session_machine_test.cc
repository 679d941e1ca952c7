// Lifetimes, expiry, removal and capacity of the pairing session machine.
#include "core/pair/pair_session_machine.h"

#include "core/pair/pair_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick::core {
namespace {

using namespace tarnwick::core::testing;

// The highest time a clock can report, used below both as a reading and as a requested lifetime to
// test overflow.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(PairSessionMachine, CreateReturnsFreshIdsAndDistinctTokens) {
  FakeClock clock(5'000);
  PairSessionMachine m(PairMachineConfig{}, clock.as_clock());
  const auto a = open_session(m);
  const auto b = open_session(m);
  EXPECT_NE(a.session_id, b.session_id);
  EXPECT_EQ(a.session_id.version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_EQ(a.host_token.size(), 43u);
  EXPECT_EQ(a.join_token.size(), 43u);
  EXPECT_NE(a.host_token, a.join_token);
  EXPECT_NE(a.host_token, b.host_token);
  EXPECT_EQ(m.session_count(), 2u);

  auto info = m.get_join_info(a.session_id, a.join_token);
  ASSERT_TRUE(info) << outcome(info);
  // create_params asks for a ttl of 0, which the default limits raise to 300'000, so a session
  // opened at 5'000 expires at 305'000.
  EXPECT_EQ(*info, (PairJoinInfo{VAULT_A, HOST_DEVICE, create_params().host_spake_msg_b64,
                                 create_params().challenge_b64, 5'000 + 300'000}));
}

// With the default limits the floor never shows in the result: a request of 1 is raised to 1'000
// by the floor and then to 300'000 by the minimum. The cases sit on each side of the floor,
// minimum and maximum.
TEST(PairSessionMachine, LifetimeIsBoundedByTheRelayLimits) {
  const struct {
    std::uint64_t requested;
    std::uint64_t lifetime;
  } cases[] = {
      {0, 300'000},           {1, 300'000},           {999, 300'000},         {1'000, 300'000},
      {299'999, 300'000},     {300'000, 300'000},     {300'001, 300'001},     {1'200'000, 1'200'000},
      {1'799'999, 1'799'999}, {1'800'000, 1'800'000}, {1'800'001, 1'800'000}, {U64_MAX - 1, 1'800'000},
      {U64_MAX, 1'800'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    FakeClock clock(1'000'000);
    PairSessionMachine m(PairMachineConfig{}, clock.as_clock());
    EXPECT_EQ(open_session(m, VAULT_A, c.requested).expires_at_ms, 1'000'000 + c.lifetime);
  }
}

// The limits here are set so that each step shows and a changed order would fail. In the last case
// 7000 is lowered to 5000 and then raised to 9000; with the maximum applied last it would end at
// 5000.
TEST(PairSessionMachine, LifetimeBoundsApplyFloorThenMaximumThenMinimum) {
  const struct {
    const char* why;
    PairMachineConfig config;
    std::uint64_t requested;
    std::uint64_t lifetime;
  } cases[] = {
      {"floor raises a short request", {.ttl_floor_ms = 1000, .min_ttl_ms = 0, .max_ttl_ms = 5000}, 10, 1000},
      {"request between floor and maximum kept",
       {.ttl_floor_ms = 1000, .min_ttl_ms = 0, .max_ttl_ms = 5000},
       2500,
       2500},
      {"maximum lowers a long request", {.ttl_floor_ms = 1000, .min_ttl_ms = 0, .max_ttl_ms = 5000}, 9000, 5000},
      {"maximum caps a floor above it", {.ttl_floor_ms = 6000, .min_ttl_ms = 0, .max_ttl_ms = 5000}, 0, 5000},
      {"minimum applied last wins over maximum",
       {.ttl_floor_ms = 0, .min_ttl_ms = 9000, .max_ttl_ms = 5000},
       7000,
       9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Starting the clock at 0 makes the expiry time equal to the lifetime.
    FakeClock clock(0);
    PairSessionMachine m(c.config, clock.as_clock());
    EXPECT_EQ(open_session(m, VAULT_A, c.requested).expires_at_ms, c.lifetime);
  }
}

// A plain sum would wrap: at U64_MAX - 299'999 a lifetime of 300'000 passes the top by one and
// would give 0, a session expired from birth. In the last case the request is capped at 1'800'000,
// so the sum ends one below the top without saturating.
TEST(PairSessionMachine, ExpiryTimeSaturatesNearTheTopOfTheClock) {
  const struct {
    std::uint64_t now;
    std::uint64_t ttl;
    std::uint64_t expires;
  } cases[] = {
      {U64_MAX - 300'000, 0, U64_MAX},   // exactly reaches the top
      {U64_MAX - 299'999, 0, U64_MAX},   // one past: saturates
      {U64_MAX - 10, U64_MAX, U64_MAX},  // maximal lifetime
      {U64_MAX, 0, U64_MAX},
      {U64_MAX - 1'800'001, U64_MAX, U64_MAX - 1},  // just below: plain sum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    FakeClock clock(c.now);
    PairSessionMachine m(PairMachineConfig{}, clock.as_clock());
    const auto s = open_session(m, VAULT_A, c.ttl);
    EXPECT_EQ(s.expires_at_ms, c.expires);
    // A saturated session is live at the last representable instant.
    clock.set(U64_MAX);
    // Expiry needs a reading later than expires_at_ms, and none is later than U64_MAX. Only the
    // session that ends at U64_MAX - 1 has expired here.
    EXPECT_EQ(outcome(m.get_join_info(s.session_id, s.join_token)), c.expires == U64_MAX ? "ok" : "Expired");
  }
}

// Every operation that names a session, with the right token for it. Each
// returns "ok" or the error kind's name; consume and peek return the status.
struct NamedOp {
  const char* name;
  std::function<std::string(PairSessionMachine&, const PairSessionCreated&)> run;
};

// The "status " prefix keeps the Expired status apart from the Expired error, which would
// otherwise read the same.
std::string bundle_kind(const PairResult<PairBundleStatus>& r) {
  if (!r) return std::string(kind_name(r.error().kind));
  // There is no default label, so a compiler can warn when a new kind is left out; the return
  // after the switch covers a value outside the enum.
  switch (r->kind) {
    case PairBundleStatus::Kind::Waiting: return "status Waiting";
    case PairBundleStatus::Kind::Ready: return "status Ready";
    case PairBundleStatus::Kind::Consumed: return "status Consumed";
    case PairBundleStatus::Kind::Rejected: return "status Rejected";
    case PairBundleStatus::Kind::Expired: return "status Expired";
  }
  return "?";
}

// Collection and peeking are left out because they answer an unknown or expired session with a
// status, not an error; separate tests cover them.
std::vector<NamedOp> session_ops() {
  return {
      {"get_join_info", [](auto& m, const auto& s) { return outcome(m.get_join_info(s.session_id, s.join_token)); }},
      {"submit_client_auth",
       [](auto& m, const auto& s) {
         return outcome(m.submit_client_auth(s.session_id, s.join_token, client_auth_payload()));
       }},
      {"poll_client_auth",
       [](auto& m, const auto& s) { return outcome(m.poll_client_auth(s.session_id, s.host_token)); }},
      {"submit_confirmation",
       [](auto& m, const auto& s) {
         // Accept needs no client auth, so this succeeds on a session that has just been opened.
         return outcome(m.submit_confirmation(s.session_id, s.host_token, SasDecision::Accept));
       }},
      {"upload_bundle",
       [](auto& m, const auto& s) { return outcome(m.upload_bundle(s.session_id, s.host_token, BUNDLE)); }},
  };
}

TEST(PairSessionMachine, SessionIsLiveAtItsExpiryInstantAndGoneOneMillisecondLater) {
  for (const auto& op : session_ops()) {
    SCOPED_TRACE(op.name);
    // Each operation gets its own machine, since the first late call removes the session and would
    // spoil the check for the next one.
    FakeClock clock(10'000);
    PairSessionMachine m(PairMachineConfig{}, clock.as_clock());
    const auto s = open_session(m);
    clock.set(s.expires_at_ms);
    const std::string at_expiry = op.run(m, s);
    // The result need not be "ok": upload_bundle on a new session is refused with
    // ClientAuthNotSubmitted. What matters is that the session is still found and live.
    EXPECT_NE(at_expiry, "Expired");
    EXPECT_NE(at_expiry, "NotFound");
    clock.set(s.expires_at_ms + 1);
    // The first late call finds the session, reports Expired and removes it, so the same call
    // repeated can only answer NotFound.
    EXPECT_EQ(op.run(m, s), "Expired");
    EXPECT_EQ(m.session_count(), 0u);
    EXPECT_EQ(op.run(m, s), "NotFound");
  }
}

TEST(PairSessionMachine, ConsumeAnswersExpiredStatusBothTimesAfterExpiry) {
  FakeClock clock(10'000);
  PairSessionMachine m(PairMachineConfig{}, clock.as_clock());
  const auto s = open_session(m);
  // A bundle is waiting, so the answers below show that expiry wins over a delivery that was
  // otherwise ready.
  upload(m, s);
  clock.set(s.expires_at_ms + 1);
  EXPECT_EQ(bundle_kind(m.consume_bundle(s.session_id, s.join_token)), "status Expired");
  EXPECT_EQ(m.session_count(), 0u);
  // The first call removed the session, so this one meets an unknown id; the joiner cannot tell
  // the two cases apart.
  EXPECT_EQ(bundle_kind(m.consume_bundle(s.session_id, s.join_token)), "status Expired");
}

TEST(PairSessionMachine, ConsumeAtTheExpiryInstantStillDelivers) {
  FakeClock clock(10'000);
  PairSessionMachine m(PairMachineConfig{}, clock.as_clock());
  const auto s = open_session(m);
  upload(m, s);
  // Collection follows the same inclusive bound as the other operations: at expires_at_ms itself
  // the bundle is still handed over.
  clock.set(s.expires_at_ms);
  auto got = m.consume_bundle(s.session_id, s.join_token);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, PairBundleStatus::ready(BUNDLE));
}

TEST(PairSessionMachine, UnknownSessionIsNotFoundExceptForCollection) {
  FakeClock clock;
  PairSessionMachine m(PairMachineConfig{}, clock.as_clock());
  const auto live = open_session(m);  // the table is not empty
  // Copying the live session keeps its valid tokens, so the id alone is what makes these calls
  // fail.
  PairSessionCreated unknown = live;
  unknown.session_id = UNKNOWN_SESSION;
  for (const auto& op : session_ops()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.run(m, unknown), "NotFound");
  }
  // Whatever the token: an unknown session cannot tell right from wrong.
  EXPECT_EQ(bundle_kind(m.consume_bundle(UNKNOWN_SESSION, live.join_token)), "status Expired");
  EXPECT_EQ(bundle_kind(m.consume_bundle(UNKNOWN_SESSION, "nonsense")), "status Expired");
  EXPECT_EQ(bundle_kind(m.peek_bundle(UNKNOWN_SESSION, "nonsense")), "status Expired");
  // The live session is untouched, and no call has added an entry for the unknown id.
  EXPECT_EQ(m.session_count(), 1u);
}

TEST(PairSessionMachine, PurgeRemovesOnlySessionsPastTheirExpiry) {
  FakeClock clock(0);
  PairSessionMachine m(PairMachineConfig{}, clock.as_clock());
  const auto short_lived = open_session(m, VAULT_A, 300'000);
  const auto medium = open_session(m, VAULT_A, 600'000);
  const auto long_lived = open_session(m, VAULT_B, 900'000);
  // Consumption empties the session but leaves its entry, which is why the counts below include it
  // and a later lookup answers AlreadyConsumed instead of NotFound.
  consume(m, long_lived);  // consumed sessions stay until they expire

  clock.set(300'000);  // exactly the first expiry: nothing goes
  m.purge_expired();
  EXPECT_EQ(m.session_count(), 3u);

  // This is past the first expiry at 300'000 and exactly at the second, so only the short session
  // goes.
  clock.set(600'000);
  m.purge_expired();
  EXPECT_EQ(m.session_count(), 2u);
  EXPECT_EQ(outcome(m.get_join_info(short_lived.session_id, short_lived.join_token)), "NotFound");
  EXPECT_EQ(outcome(m.get_join_info(medium.session_id, medium.join_token)), "ok");
  EXPECT_EQ(outcome(m.get_join_info(long_lived.session_id, long_lived.join_token)), "AlreadyConsumed");

  // One millisecond past the last expiry, this clears the medium session and the consumed one
  // together.
  clock.set(900'001);
  m.purge_expired();
  EXPECT_EQ(m.session_count(), 0u);
}

TEST(PairSessionMachine, PerVaultLimitCountsRejectedButNotConsumedSessions) {
  FakeClock clock;
  PairSessionMachine m(PairMachineConfig{}, clock.as_clock());
  std::vector<PairSessionCreated> sessions;
  // This fills the vault to its default limit of 64.
  for (int i = 0; i < 64; ++i) sessions.push_back(open_session(m, VAULT_A));
  // Rejected sessions keep their place: 54 open and 10 rejected still make 64, so the next create
  // is refused.
  for (int i = 0; i < 10; ++i) reject(m, sessions[i]);

  auto refused = m.create_session(create_params(VAULT_A));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PairError::capacity_exceeded("too many active pair sessions for vault (max=64)"));
  EXPECT_EQ(m.session_count(), 64u);  // nothing stored by the refusal

  // Another vault is not affected.
  EXPECT_EQ(outcome(m.create_session(create_params(VAULT_B))), "ok");

  // Session 63 is not among the rejected ones, so it can be driven to Consumed. That leaves 63
  // counted for the vault: one create fits and the next is refused, although the table itself is
  // far from full.
  consume(m, sessions[63]);
  EXPECT_EQ(outcome(m.create_session(create_params(VAULT_A))), "ok");
  EXPECT_EQ(outcome(m.create_session(create_params(VAULT_A))), "CapacityExceeded");
}

TEST(PairSessionMachine, ExpiredSessionsFreeTheirPlaceAtTheNextCreate) {
  FakeClock clock(0);
  PairSessionMachine m(PairMachineConfig{.max_active_sessions_per_vault = 2, .max_sessions = 3}, clock.as_clock());
  open_session(m, VAULT_A, 300'000);
  open_session(m, VAULT_A, 600'000);
  open_session(m, VAULT_B, 600'000);
  // VAULT_B has only one of its two places taken, so this refusal comes from the total limit of
  // three.
  EXPECT_EQ(outcome(m.create_session(create_params(VAULT_B))), "CapacityExceeded");

  clock.set(300'000);  // first session at its expiry instant: still holds its place
  EXPECT_EQ(outcome(m.create_session(create_params(VAULT_B))), "CapacityExceeded");
  clock.set(300'001);
  // The create itself purges the first session; no call to purge_expired is needed. That leaves
  // two held and one live for VAULT_A, so both limits have room for one more.
  EXPECT_EQ(outcome(m.create_session(create_params(VAULT_A))), "ok");
  EXPECT_EQ(m.session_count(), 3u);
}

TEST(PairSessionMachine, TotalLimitRefusesEveryVaultAndIsCheckedBeforeThePerVaultLimit) {
  FakeClock clock;
  PairSessionMachine m(PairMachineConfig{}, clock.as_clock());
  // 32 vaults of 64 sessions each fill the table; the first vault is full
  // both ways, and some sessions are consumed or rejected: they still occupy
  // the table.
  std::vector<boost::uuids::uuid> vaults;
  for (int v = 0; v < 32; ++v) {
    auto vault = VAULT_A;
    // Only the last byte changes, which gives 32 distinct vaults; VAULT_A itself ends in 0xab,
    // above 31, so it is not one of them.
    vault.data[15] = static_cast<std::uint8_t>(v);
    vaults.push_back(vault);
    for (int i = 0; i < 64; ++i) {
      const auto s = open_session(m, vault);
      // Consuming at once frees a place in this vault but not in the table, so the loop still ends
      // at 32 * 64 = 2048 entries.
      if (v == 1 && i == 0) consume(m, s);
      if (v == 2 && i == 0) reject(m, s);
    }
  }
  ASSERT_EQ(m.session_count(), 2048u);
  const PairError full = PairError::capacity_exceeded("pair session capacity reached (max=2048); retry later");
  // The three vaults differ in their own counts: the first has 64 live sessions, the second 63
  // because one was consumed, and VAULT_B none. The same error for all of them shows that the
  // total limit decides.
  for (const auto& vault : {vaults[0], vaults[1], VAULT_B}) {
    auto refused = m.create_session(create_params(vault));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), full);
  }
  EXPECT_EQ(m.session_count(), 2048u);
}

TEST(PairSessionMachine, TotalLimitMessageWinsWhenBothLimitsAreReached) {
  const struct {
    const char* why;
    PairMachineConfig config;
    int existing;
    const char* message;
  } cases[] = {
      {"both reached: total first",
       {.max_active_sessions_per_vault = 3, .max_sessions = 3},
       3,
       "pair session capacity reached (max=3); retry later"},
      {"only per-vault reached",
       {.max_active_sessions_per_vault = 3, .max_sessions = 4},
       3,
       "too many active pair sessions for vault (max=3)"},
      {"only total reached",
       {.max_active_sessions_per_vault = 5, .max_sessions = 3},
       3,
       "pair session capacity reached (max=3); retry later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeClock clock;
    PairSessionMachine m(c.config, clock.as_clock());
    // All sessions go to one vault, so the total and per-vault counts are equal and the limits
    // alone decide which message appears.
    for (int i = 0; i < c.existing; ++i) open_session(m, VAULT_A);
    auto refused = m.create_session(create_params(VAULT_A));
    ASSERT_FALSE(refused);
    // Both refusals have the kind CapacityExceeded, so only the text shows which limit was met.
    EXPECT_EQ(to_string(refused.error()), c.message);
  }
}

TEST(PairSessionMachine, CreateReadsTheClockOnce) {
  int reads = 0;
  // A counting clock is used because FakeClock does not record how often it is read.
  PairSessionMachine m(PairMachineConfig{}, [&reads] {
    ++reads;
    return std::uint64_t{1'000};
  });
  const auto s = open_session(m);
  // One reading serves the lifetime, the purge and the count, so a session cannot be judged live
  // in one step and expired in another of the same create.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(s.expires_at_ms, 301'000u);
}

// Tests above build on these defaults, such as 64 sessions to fill a vault and 2048 to fill the
// table, so a changed default has to be carried over to them.
TEST(PairSessionMachine, DefaultConfigHoldsTheRelayLimits) {
  const PairMachineConfig c;
  EXPECT_EQ(c.ttl_floor_ms, 1000u);
  EXPECT_EQ(c.min_ttl_ms, 300000u);
  EXPECT_EQ(c.max_ttl_ms, 1800000u);
  EXPECT_EQ(c.max_active_sessions_per_vault, 64u);
  EXPECT_EQ(c.max_sessions, 2048u);
}

}  // namespace
}  // namespace tarnwick::core
