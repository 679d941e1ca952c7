// The rules of a new session applied directly: lifetime and expiry, which
// sessions count toward the limits, admission by counts, fresh ids and tokens,
// and that a session never holds a token in the clear, all along the road.
#include "core/pair/pair_rules.h"

#include "core/pair/pair_test_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::core {
namespace {

using namespace tarnwick::core::testing;

// The expiry instant still counts as live, so LATER, one millisecond after it, is the first moment
// at which the session is gone.
constexpr std::uint64_t EXPIRES = 500'000;
constexpr std::uint64_t NOW = 400'000;
constexpr std::uint64_t LATER = EXPIRES + 1;

// Fills only the fields that the counting rules read; the tests add a consumption or rejection
// time where they need one.
StoredSession session_of(boost::uuids::uuid vault) {
  StoredSession s;
  s.vault_id = vault;
  s.expires_at_ms = EXPIRES;
  return s;
}

TEST(PairRules, WhichSessionsCountTowardTheLimits) {
  const auto open = session_of(VAULT_A);
  auto consumed = session_of(VAULT_A);
  // consumed() and rejected() take no time argument, so the value need not relate to NOW; it only
  // has to be set.
  consumed.consumed_at_ms = 30;
  auto rejected = session_of(VAULT_A);
  rejected.rejected_at_ms = 40;
  const auto other_vault = session_of(VAULT_B);
  const struct {
    const char* why;
    // A reference lets one session serve several rows; the named locals above outlive the table.
    const StoredSession& s;
    std::uint64_t now;
    bool holds_a_place;
    bool counts_for_vault_a;
  } cases[] = {
      {"open", open, NOW, true, true},
      {"open at its expiry instant", open, EXPIRES, true, true},
      {"expired", open, LATER, false, false},
      {"consumed: holds a place, frees the vault's", consumed, NOW, true, false},
      {"rejected: counts both ways", rejected, NOW, true, true},
      {"another vault's", other_vault, NOW, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(pair_rules::holds_a_place(c.s, c.now), c.holds_a_place);
    EXPECT_EQ(pair_rules::counts_for_vault(c.s, VAULT_A, c.now), c.counts_for_vault_a);
  }
}

TEST(PairRules, AdmissionByCounts) {
  // The two limits differ, so the number in the message also shows which of them refused.
  const PairMachineConfig config{.max_active_sessions_per_vault = 3, .max_sessions = 5};
  const std::string total = "pair session capacity reached (max=5); retry later";
  const std::string vault = "too many active pair sessions for vault (max=3)";
  const struct {
    std::uint64_t held;
    std::uint64_t live_for_vault;
    std::string expected;
  } cases[] = {
      {0, 0, "ok"},  {4, 2, "ok"},  // one below each limit
      {4, 3, vault},                // the vault's limit reached
      {5, 0, total},                // the total reached
      {5, 3, total},                // both: the total is said
      {9, 9, total},                // above both (limits lowered by a restart, say)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " held, " + std::to_string(c.live_for_vault) + " for the vault");
    auto r = pair_rules::admit(config, {.held = c.held, .live_for_vault = c.live_for_vault});
    // Folding success into "ok" lets one string comparison cover both the admission and the exact
    // wording of each refusal.
    EXPECT_EQ(r ? std::string("ok") : to_string(r.error()), c.expected);
    if (!r) {
      EXPECT_EQ(r.error().kind, PairErrorKind::CapacityExceeded);
    }
  }
}

// Whether any field of a session holds a token: its text, the first half of
// its text, or the 32 bytes it encodes.
bool holds_token(const StoredSession& s, const std::string& token) {
  // The decoded bytes are searched for as well, because a token kept in binary would not contain
  // its own text. The 43 characters carry 258 bits, enough for 32 bytes with 2 bits left over.
  unsigned char raw[PAIR_TOKEN_BYTES];
  std::size_t raw_len = 0;
  // With a null end pointer libsodium fails if any of the text is left undecoded, so 0 means that
  // the whole token was read.
  EXPECT_EQ(sodium_base642bin(raw, sizeof raw, token.data(), token.size(), nullptr, &raw_len, nullptr,
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  // The half, 21 of 43 characters, catches a token that was cut short before being stored.
  const std::string needles[] = {token, token.substr(0, token.size() / 2),
                                 std::string(reinterpret_cast<const char*>(raw), raw_len)};
  // The hash fields are viewed as raw bytes, so that a token's own 32 bytes put there in place of
  // the hash would be found.
  auto as_text = [](const PairTokenHash& h) {
    return std::string_view(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
  };
  // These are views into s, not copies, so they hold only while s is unchanged, as it is for the
  // length of this call.
  std::vector<std::string_view> fields = {s.host_spake_msg_b64, s.challenge_b64, as_text(s.host_token_hash),
                                          as_text(s.join_token_hash)};
  if (s.bundle_b64) fields.push_back(*s.bundle_b64);
  if (s.client_auth) {
    fields.insert(fields.end(), {s.client_auth->client_spake_msg_b64, s.client_auth->exchange_key_b64,
                                 s.client_auth->signing_key_b64, s.client_auth->proof_signature_b64});
  }
  for (const auto field : fields) {
    for (const auto& needle : needles) {
      if (field.find(needle) != std::string_view::npos) return true;
    }
  }
  return false;
}

TEST(PairRules, ASessionHoldsItsTokensOnlyAsHashes) {
  const PairMachineConfig config;
  // The requested 600000 lies between the default bounds of 300000 and 1800000, so it is granted
  // as it stands and the session expires at 1000000.
  NewPairSession fresh = pair_rules::new_session(config, create_params(VAULT_A, 600'000), NOW);
  const std::string host = fresh.created.host_token;
  const std::string join = fresh.created.join_token;
  ASSERT_EQ(host.size(), PAIR_TOKEN_CHARS);
  ASSERT_EQ(join.size(), PAIR_TOKEN_CHARS);
  ASSERT_NE(host, join);
  EXPECT_EQ(fresh.created.session_id, fresh.session_id);
  EXPECT_EQ(fresh.created.expires_at_ms, NOW + 600'000);
  EXPECT_EQ(fresh.session.expires_at_ms, NOW + 600'000);
  EXPECT_EQ(fresh.session.vault_id, VAULT_A);
  EXPECT_EQ(fresh.session.host_device_id, HOST_DEVICE);
  EXPECT_EQ(fresh.session.host_spake_msg_b64, create_params().host_spake_msg_b64);

  // The hashes are the tokens' BLAKE3 hashes: each token opens its own side only.
  StoredSession& s = fresh.session;
  // Computes the digest directly, because new_session itself uses PairTokenHash::of and a
  // comparison through that alone would hold whatever it computed.
  EXPECT_TRUE(s.host_token_hash.matches(PairTokenHash{blake3_digest(host)}));
  EXPECT_TRUE(s.join_token_hash.matches(PairTokenHash{blake3_digest(join)}));
  EXPECT_FALSE(s.host_token_hash.matches(PairTokenHash::of(join)));

  // Along the whole road, with the tokens presented at each step, no field
  // ever holds either token, as text or as its 32 bytes.
  const auto host_hash = PairTokenHash::of(host);
  const auto join_hash = PairTokenHash::of(join);
  // The steps follow an order the rules accept: confirmations count only after the client auth,
  // and the upload needs both. The lambdas capture s by reference, so each one continues from the
  // session the previous one left. The first does nothing, so that the fresh session is searched
  // too.
  const std::vector<std::pair<const char*, std::function<bool()>>> road = {
      {"created", [] { return true; }},
      {"client auth",
       [&] { return bool(pair_rules::submit_client_auth(&s, join_hash, client_auth_payload(), NOW).answer); }},
      {"host accepts",
       [&] { return bool(pair_rules::submit_confirmation(&s, host_hash, SasDecision::Accept, NOW).answer); }},
      {"joiner accepts",
       [&] { return bool(pair_rules::submit_confirmation(&s, join_hash, SasDecision::Accept, NOW).answer); }},
      {"upload", [&] { return bool(pair_rules::upload_bundle(&s, host_hash, BUNDLE, NOW).answer); }},
      {"collected", [&] { return bool(pair_rules::consume_bundle(&s, join_hash, NOW).answer); }},
  };
  for (const auto& [step, run] : road) {
    SCOPED_TRACE(step);
    // A refused step would leave the session as it was and the searches below would show nothing
    // new, so the test stops here.
    ASSERT_TRUE(run());
    EXPECT_FALSE(holds_token(s, host));
    EXPECT_FALSE(holds_token(s, join));
  }
  // The check itself finds a token where one is.
  StoredSession leaky = s;
  // The token is put between other characters to show that the search finds it inside a longer
  // field.
  leaky.challenge_b64 = "x" + join + "y";
  EXPECT_TRUE(holds_token(leaky, join));
}

TEST(PairRules, NewSessionsDrawFreshIdsAndTokens) {
  const PairMachineConfig config;
  // Both sessions get the same params and the same time, so any difference between them comes from
  // the random draws.
  const NewPairSession a = pair_rules::new_session(config, create_params(), NOW);
  const NewPairSession b = pair_rules::new_session(config, create_params(), NOW);
  EXPECT_NE(a.session_id, b.session_id);
  EXPECT_EQ(a.session_id.version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_NE(a.created.host_token, b.created.host_token);
  EXPECT_NE(a.created.join_token, b.created.join_token);
  EXPECT_FALSE(a.session.join_token_hash.matches(b.session.join_token_hash));
}

TEST(PairRules, ExpiryFollowsTheLifetimeBoundsAndSaturates) {
  constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
  const PairMachineConfig config;
  // The first three rows end at the minimum, at the request itself and at the maximum. The last
  // two sit on either side of saturation: U64_MAX - 299999 plus 300000 would pass the maximum by
  // one and is clamped, while U64_MAX - 300001 plus 300000 gives U64_MAX - 1 without clamping.
  const struct {
    std::uint64_t now;
    std::uint64_t requested;
    std::uint64_t lifetime;
    std::uint64_t expiry;
  } cases[] = {
      {1'000, 0, 300'000, 301'000},
      {1'000, 300'001, 300'001, 301'001},
      {1'000, U64_MAX, 1'800'000, 1'801'000},
      {U64_MAX - 299'999, 0, 300'000, U64_MAX},
      {U64_MAX - 300'001, 0, 300'000, U64_MAX - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + " + " + std::to_string(c.requested));
    // Checked apart from the expiry, because a clamped expiry no longer shows which lifetime went
    // into it.
    EXPECT_EQ(pair_rules::lifetime_ms(config, c.requested), c.lifetime);
    EXPECT_EQ(pair_rules::expiry_ms(config, c.now, c.requested), c.expiry);
  }
}

}  // namespace
}  // namespace tarnwick::core
