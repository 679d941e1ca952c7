// The pairing road through the machine: tokens, order of steps, one-time
// collection, rejection, the read-only collection look-up and concurrency.
#include "core/pair/pair_session_machine.h"

#include "core/pair/pair_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::core {
namespace {

using namespace tarnwick::core::testing;

// Gives each test its own machine with the default config and a clock that moves only when the
// test sets it, so expiry depends on the test's steps and not on how long they take. The tests
// play both sides: the host's steps carry host_token and the joiner's carry join_token.
class PairFlow : public ::testing::Test {
 protected:
  // Must stay declared before m_. Members are built in declaration order, and m_'s initialiser
  // already calls as_clock() on this object.
  FakeClock clock_{50'000};
  PairSessionMachine m_{PairMachineConfig{}, clock_.as_clock()};
};

TEST_F(PairFlow, FullRoadDeliversTheBundleOnceThenConsumed) {
  const auto s = open_session(m_);
  auto info = m_.get_join_info(s.session_id, s.join_token);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vault_id, VAULT_A);

  // Collecting too early is a normal answer and not an error: the joiner may keep asking from the
  // start and hears waiting until a bundle is there.
  EXPECT_EQ(*m_.consume_bundle(s.session_id, s.join_token), PairBundleStatus::waiting());
  ASSERT_TRUE(m_.submit_client_auth(s.session_id, s.join_token, client_auth_payload()));

  auto poll = m_.poll_client_auth(s.session_id, s.host_token);
  ASSERT_TRUE(poll);
  // The fields are the joiner's payload, the host's acceptance, the joiner's acceptance and the
  // rejection flag. SecondClientAuthIsRefusedAndKeepsTheFirst pins the order of the two
  // acceptances, because only the host has accepted there.
  EXPECT_EQ(*poll, (PairClientAuthStatus{client_auth_payload(), false, false, false}));

  // Both sides call the same method. The token alone tells the machine who is speaking, and the
  // returned role reports which token it matched.
  auto host_role = m_.submit_confirmation(s.session_id, s.host_token, SasDecision::Accept);
  auto join_role = m_.submit_confirmation(s.session_id, s.join_token, SasDecision::Accept);
  ASSERT_TRUE(host_role);
  ASSERT_TRUE(join_role);
  EXPECT_EQ(*host_role, PairRole::Host);
  EXPECT_EQ(*join_role, PairRole::Joiner);
  EXPECT_EQ(*m_.poll_client_auth(s.session_id, s.host_token),
            (PairClientAuthStatus{client_auth_payload(), true, true, false}));

  // Both acceptances alone are not enough to make a bundle ready; the answer changes only with the
  // host's upload.
  EXPECT_EQ(*m_.consume_bundle(s.session_id, s.join_token), PairBundleStatus::waiting());
  ASSERT_TRUE(m_.upload_bundle(s.session_id, s.host_token, BUNDLE));
  EXPECT_EQ(*m_.consume_bundle(s.session_id, s.join_token), PairBundleStatus::ready(BUNDLE));
  // The collection that returned the bundle also moved the session to consumed, so repeats get
  // that status and never the bundle again. It comes as a status and not as a refusal, unlike the
  // steps below.
  EXPECT_EQ(*m_.consume_bundle(s.session_id, s.join_token), PairBundleStatus::consumed());
  EXPECT_EQ(*m_.consume_bundle(s.session_id, s.join_token), PairBundleStatus::consumed());

  // Consumed is final for the joiner's and the upload's steps; the host's poll still answers.
  EXPECT_EQ(outcome(m_.get_join_info(s.session_id, s.join_token)), "AlreadyConsumed");
  // A client auth is already on record here, so this also shows that the consumed state is
  // reported ahead of ClientAuthAlreadySubmitted. The repeated upload below shows the same ahead
  // of BundleAlreadyUploaded.
  EXPECT_EQ(outcome(m_.submit_client_auth(s.session_id, s.join_token, client_auth_payload())), "AlreadyConsumed");
  EXPECT_EQ(outcome(m_.submit_confirmation(s.session_id, s.join_token, SasDecision::Accept)), "AlreadyConsumed");
  EXPECT_EQ(outcome(m_.upload_bundle(s.session_id, s.host_token, BUNDLE)), "AlreadyConsumed");
  EXPECT_EQ(*m_.poll_client_auth(s.session_id, s.host_token),
            (PairClientAuthStatus{client_auth_payload(), true, true, false}));
  EXPECT_EQ(m_.session_count(), 1u);  // consumption does not remove the session
}

// The machine treats these texts as opaque. Leading and trailing blanks, tabs and newlines must
// survive, because trimming or re-encoding would hand the other side different bytes from those
// sent.
TEST_F(PairFlow, ValuesComeBackExactlyAsReceived) {
  auto params = create_params();
  params.host_spake_msg_b64 = "  aG9zdA \n";
  params.challenge_b64 = "\tY2hhbGxlbmdl ";
  auto created = m_.create_session(params);
  ASSERT_TRUE(created);
  const auto& s = *created;
  auto info = m_.get_join_info(s.session_id, s.join_token);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->host_spake_msg_b64, "  aG9zdA \n");
  EXPECT_EQ(info->challenge_b64, "\tY2hhbGxlbmdl ");
  EXPECT_EQ(info->host_device_id, HOST_DEVICE);

  auto payload = client_auth_payload();
  payload.proof_signature_b64 = " c2ln ";
  ASSERT_TRUE(m_.submit_client_auth(s.session_id, s.join_token, payload));
  // The acceptances follow the client auth because a client auth clears any given before it; in
  // the other order the upload below would be refused as ConfirmationPending.
  ASSERT_TRUE(m_.submit_confirmation(s.session_id, s.host_token, SasDecision::Accept));
  ASSERT_TRUE(m_.submit_confirmation(s.session_id, s.join_token, SasDecision::Accept));
  EXPECT_EQ(m_.poll_client_auth(s.session_id, s.host_token)->client_auth, payload);
  ASSERT_TRUE(m_.upload_bundle(s.session_id, s.host_token, "\nYnVuZGxl  "));
  EXPECT_EQ(*m_.consume_bundle(s.session_id, s.join_token), PairBundleStatus::ready("\nYnVuZGxl  "));
}

TEST_F(PairFlow, WrongTokensAreUnauthorized) {
  const auto s = open_session(m_);
  const auto other = open_session(m_);
  // Each entry is close to a right token: a real token of the other role, a real token of another
  // session, or the right text with its length changed. With a 43-character token, the trailing
  // space makes 44 and the cut leaves 42, so neither padding nor a matching prefix is enough.
  const std::vector<std::pair<const char*, std::string>> wrong_join = {
      {"host token for the join token", s.host_token},
      {"join token of another session", other.join_token},
      {"empty", ""},
      {"join token with a trailing space", s.join_token + " "},
      {"join token one character short", s.join_token.substr(0, 42)},
  };
  for (const auto& [why, token] : wrong_join) {
    SCOPED_TRACE(why);
    EXPECT_EQ(outcome(m_.get_join_info(s.session_id, token)), "Unauthorized");
    EXPECT_EQ(outcome(m_.submit_client_auth(s.session_id, token, client_auth_payload())), "Unauthorized");
    EXPECT_EQ(outcome(m_.consume_bundle(s.session_id, token)), "Unauthorized");
    EXPECT_EQ(outcome(m_.peek_bundle(s.session_id, token)), "Unauthorized");
  }
  const std::vector<std::pair<const char*, std::string>> wrong_host = {
      {"join token for the host token", s.join_token},
      {"host token of another session", other.host_token},
      {"empty", ""},
      {"host token in other letter case",
       [&] {
         std::string t = s.host_token;
         // Swaps the case of each letter and leaves digits, '-' and '_' as they are. The length
         // stays the same, so the refusal has to come from comparing the characters with their
         // case.
         for (char& ch : t) ch = static_cast<char>(std::islower(ch) ? std::toupper(ch) : std::tolower(ch));
         return t;
       }()},
  };
  // Brings the session to the point where an upload with the right token succeeds. The refusals in
  // the loop can then only be due to the token and not to a missing earlier step.
  confirm_both(m_, s);
  for (const auto& [why, token] : wrong_host) {
    SCOPED_TRACE(why);
    EXPECT_EQ(outcome(m_.poll_client_auth(s.session_id, token)), "Unauthorized");
    EXPECT_EQ(outcome(m_.upload_bundle(s.session_id, token, BUNDLE)), "Unauthorized");
  }
  // The refusals changed nothing: the road goes on with the right tokens.
  ASSERT_TRUE(m_.upload_bundle(s.session_id, s.host_token, BUNDLE));
  EXPECT_EQ(*m_.consume_bundle(s.session_id, s.join_token), PairBundleStatus::ready(BUNDLE));
}

// submit_confirmation looks at the session's state first and at the token second, so a finished
// session answers AlreadyConsumed or Rejected even to a wrong token.
// OtherStepsCheckTheTokenBeforeFinalStates covers the steps that work the other way round.
TEST_F(PairFlow, ConfirmationReportsFinalStatesBeforeLookingAtTheToken) {
  const auto consumed = open_session(m_);
  consume(m_, consumed);
  const auto rejected = open_session(m_);
  reject(m_, rejected);
  const auto open = open_session(m_);
  // The order of the rows matters, since those marked open share one session. The refused
  // rejections run before the two valid acceptances; had one of them taken effect, the later rows
  // would get Rejected instead of ok.
  const struct {
    const char* why;
    // A reference to one of the sessions opened above, which outlive this table; the token is held
    // separately so that a row can pair a session with a wrong one.
    const PairSessionCreated& s;
    std::string token;
    SasDecision decision;
    const char* expected;
  } cases[] = {
      {"consumed, wrong token, accept", consumed, "wrong", SasDecision::Accept, "AlreadyConsumed"},
      {"consumed, wrong token, reject", consumed, "wrong", SasDecision::Reject, "AlreadyConsumed"},
      {"consumed, host token", consumed, consumed.host_token, SasDecision::Accept, "AlreadyConsumed"},
      {"rejected, wrong token, accept", rejected, "wrong", SasDecision::Accept, "Rejected"},
      {"rejected, wrong token, reject", rejected, "wrong", SasDecision::Reject, "Rejected"},
      {"rejected, join token", rejected, rejected.join_token, SasDecision::Accept, "Rejected"},
      {"open, wrong token, accept", open, "wrong", SasDecision::Accept, "Unauthorized"},
      {"open, wrong token, reject", open, "wrong", SasDecision::Reject, "Unauthorized"},
      {"open, other session's host token", open, consumed.host_token, SasDecision::Reject, "Unauthorized"},
      {"open, empty token", open, "", SasDecision::Reject, "Unauthorized"},
      {"open, host token", open, open.host_token, SasDecision::Accept, "ok"},
      {"open, join token", open, open.join_token, SasDecision::Accept, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome(m_.submit_confirmation(c.s.session_id, c.token, c.decision)), c.expected);
  }
  // The refused rejections above left the open session as it was.
  EXPECT_EQ(*m_.poll_client_auth(open.session_id, open.host_token),
            (PairClientAuthStatus{std::nullopt, true, true, false}));
}

// Accepting again is harmless for both roles: it returns the same role as before and does not
// reset what the upload needs.
TEST_F(PairFlow, RepeatedAcceptanceIsAllowed) {
  const auto s = open_session(m_);
  confirm_both(m_, s);
  // Moves time on by one millisecond, so the repeated acceptances do not fall at the same instant
  // as the first ones.
  clock_.set(clock_.now() + 1);
  EXPECT_EQ(*m_.submit_confirmation(s.session_id, s.host_token, SasDecision::Accept), PairRole::Host);
  EXPECT_EQ(*m_.submit_confirmation(s.session_id, s.join_token, SasDecision::Accept), PairRole::Joiner);
  EXPECT_EQ(outcome(m_.upload_bundle(s.session_id, s.host_token, BUNDLE)), "ok");
}

// Counterpart of the confirmation order above: these steps answer Unauthorized to a wrong token
// although the session is already consumed. Each call uses the other role's token or plain junk;
// with the right token the first three would give AlreadyConsumed.
TEST_F(PairFlow, OtherStepsCheckTheTokenBeforeFinalStates) {
  const auto consumed = open_session(m_);
  consume(m_, consumed);
  EXPECT_EQ(outcome(m_.get_join_info(consumed.session_id, consumed.host_token)), "Unauthorized");
  EXPECT_EQ(outcome(m_.submit_client_auth(consumed.session_id, "x", client_auth_payload())), "Unauthorized");
  EXPECT_EQ(outcome(m_.upload_bundle(consumed.session_id, consumed.join_token, BUNDLE)), "Unauthorized");
  EXPECT_EQ(outcome(m_.consume_bundle(consumed.session_id, consumed.host_token)), "Unauthorized");
}

// An acceptance counts only for the client auth on record when it is given. Acceptances sent
// earlier are stored and visible to the host's poll, but the arrival of a client auth sets both
// back to false, so each side has to accept again before an upload.
TEST_F(PairFlow, ConfirmationsBeforeClientAuthAreWipedByIt) {
  const auto s = open_session(m_);
  ASSERT_TRUE(m_.submit_confirmation(s.session_id, s.host_token, SasDecision::Accept));
  ASSERT_TRUE(m_.submit_confirmation(s.session_id, s.join_token, SasDecision::Accept));
  EXPECT_EQ(*m_.poll_client_auth(s.session_id, s.host_token), (PairClientAuthStatus{std::nullopt, true, true, false}));

  ASSERT_TRUE(m_.submit_client_auth(s.session_id, s.join_token, client_auth_payload()));
  EXPECT_EQ(*m_.poll_client_auth(s.session_id, s.host_token),
            (PairClientAuthStatus{client_auth_payload(), false, false, false}));
  EXPECT_EQ(outcome(m_.upload_bundle(s.session_id, s.host_token, BUNDLE)), "ConfirmationPending");
}

TEST_F(PairFlow, SecondClientAuthIsRefusedAndKeepsTheFirst) {
  const auto s = open_session(m_);
  ASSERT_TRUE(m_.submit_client_auth(s.session_id, s.join_token, client_auth_payload()));
  // Gives the refused second attempt something to damage. A client auth that is taken in clears
  // the acceptances, so the flag still being true below shows that the refusal came before any
  // change.
  ASSERT_TRUE(m_.submit_confirmation(s.session_id, s.host_token, SasDecision::Accept));
  auto other = client_auth_payload();
  other.client_spake_msg_b64 = "b3RoZXI";
  EXPECT_EQ(outcome(m_.submit_client_auth(s.session_id, s.join_token, other)), "ClientAuthAlreadySubmitted");
  EXPECT_EQ(*m_.poll_client_auth(s.session_id, s.host_token),
            (PairClientAuthStatus{client_auth_payload(), true, false, false}));
}

// The upload checks for the client auth before it checks the confirmations: with both acceptances
// but no client auth the answer is ClientAuthNotSubmitted, not ConfirmationPending.
TEST_F(PairFlow, UploadNeedsClientAuthAndBothConfirmationsAndHappensOnce) {
  const struct {
    const char* why;
    bool client_auth;
    bool host_accepts;
    bool join_accepts;
    const char* expected;
  } cases[] = {
      {"nothing yet", false, false, false, "ClientAuthNotSubmitted"},
      {"both confirmed but no client auth", false, true, true, "ClientAuthNotSubmitted"},
      {"client auth only", true, false, false, "ConfirmationPending"},
      {"client auth and host confirmation", true, true, false, "ConfirmationPending"},
      {"client auth and join confirmation", true, false, true, "ConfirmationPending"},
      {"client auth and both confirmations", true, true, true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto s = open_session(m_);
    // The client auth has to go in before the acceptances, or it would wipe them and the last row
    // would end in ConfirmationPending instead of ok.
    if (c.client_auth) {
      ASSERT_TRUE(m_.submit_client_auth(s.session_id, s.join_token, client_auth_payload()));
    }
    if (c.host_accepts) {
      ASSERT_TRUE(m_.submit_confirmation(s.session_id, s.host_token, SasDecision::Accept));
    }
    if (c.join_accepts) {
      ASSERT_TRUE(m_.submit_confirmation(s.session_id, s.join_token, SasDecision::Accept));
    }
    EXPECT_EQ(outcome(m_.upload_bundle(s.session_id, s.host_token, BUNDLE)), c.expected);
    // Collecting right after the attempt shows that a refused upload stored nothing. The
    // std::string makes the comparison one of text; two const char* would be compared as pointers.
    EXPECT_EQ(*m_.consume_bundle(s.session_id, s.join_token),
              std::string(c.expected) == "ok" ? PairBundleStatus::ready(BUNDLE) : PairBundleStatus::waiting());
  }
  const auto twice = open_session(m_);
  upload(m_, twice);
  // The second upload carries a different text, so the collection below can tell whether the first
  // bundle was kept or replaced.
  EXPECT_EQ(outcome(m_.upload_bundle(twice.session_id, twice.host_token, "b3RoZXI")), "BundleAlreadyUploaded");
  EXPECT_EQ(*m_.consume_bundle(twice.session_id, twice.join_token), PairBundleStatus::ready(BUNDLE));
}

TEST_F(PairFlow, RejectionByEitherSideDiscardsClientAuthAndBundle) {
  for (const bool by_host : {true, false}) {
    SCOPED_TRACE(by_host ? "host rejects" : "joiner rejects");
    // Rejection is final, so each side needs a session of its own. It is taken as far as an
    // uploaded bundle, which gives the rejection both a client auth and a bundle to discard.
    const auto s = open_session(m_);
    upload(m_, s);
    auto role = m_.submit_confirmation(s.session_id, by_host ? s.host_token : s.join_token, SasDecision::Reject);
    ASSERT_TRUE(role);
    EXPECT_EQ(*role, by_host ? PairRole::Host : PairRole::Joiner);

    // The joiner's collection and the host's poll report the rejection as part of a normal answer,
    // while the other steps below are refused with Rejected.
    EXPECT_EQ(*m_.consume_bundle(s.session_id, s.join_token), PairBundleStatus::rejected());
    auto poll = m_.poll_client_auth(s.session_id, s.host_token);
    ASSERT_TRUE(poll);
    EXPECT_FALSE(poll->client_auth.has_value());
    EXPECT_TRUE(poll->rejected);
    EXPECT_EQ(outcome(m_.get_join_info(s.session_id, s.join_token)), "Rejected");
    EXPECT_EQ(outcome(m_.submit_client_auth(s.session_id, s.join_token, client_auth_payload())), "Rejected");
    EXPECT_EQ(outcome(m_.submit_confirmation(s.session_id, s.host_token, SasDecision::Accept)), "Rejected");
    EXPECT_EQ(outcome(m_.upload_bundle(s.session_id, s.host_token, BUNDLE)), "Rejected");
    // Asked again after the refused attempts: none of them revived the session, and collecting
    // does not turn rejected into consumed.
    EXPECT_EQ(*m_.consume_bundle(s.session_id, s.join_token), PairBundleStatus::rejected());
  }
}

// Either side can call the pairing off before the joiner has sent anything. Neither acceptance
// flag is set by it, only the rejection.
TEST_F(PairFlow, RejectionOfAnOpenSessionNeedsNoClientAuth) {
  const auto s = open_session(m_);
  ASSERT_TRUE(m_.submit_confirmation(s.session_id, s.join_token, SasDecision::Reject));
  EXPECT_EQ(*m_.poll_client_auth(s.session_id, s.host_token), (PairClientAuthStatus{std::nullopt, false, false, true}));
}

// peek_bundle must answer what consume_bundle answers at the same moment, in
// every state, and leave the state as it was.
TEST_F(PairFlow, PeekAnswersLikeConsumeWithoutChangingAnything) {
  const struct {
    const char* why;
    // Run inside the loop, so each session is opened when its row comes up, and its sessions are
    // already included when the row takes its count.
    std::function<PairSessionCreated()> setup;
    bool wrong_token;
  } cases[] = {
      {"waiting", [&] { return open_session(m_); }, false},
      {"ready",
       [&] {
         auto s = open_session(m_);
         upload(m_, s);
         return s;
       },
       false},
      {"consumed",
       [&] {
         auto s = open_session(m_);
         consume(m_, s);
         return s;
       },
       false},
      {"rejected",
       [&] {
         auto s = open_session(m_);
         upload(m_, s);
         reject(m_, s);
         return s;
       },
       false},
      {"unknown",
       [&] {
         auto s = open_session(m_);
         // Only the local copy gets the unknown id; the real session stays in the machine, so the
         // session count is still a meaningful check.
         s.session_id = UNKNOWN_SESSION;
         return s;
       },
       false},
      {"wrong token",
       [&] {
         auto s = open_session(m_);
         upload(m_, s);
         return s;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto s = c.setup();
    // The host token is valid for this very session but has the wrong role, so even a ready bundle
    // must be withheld from it.
    const std::string token = c.wrong_token ? s.host_token : s.join_token;
    const std::size_t count = m_.session_count();
    // Two peeks come before the collection because a peek that consumed would show up at once: in
    // the ready row the second would answer consumed instead of ready.
    auto first = m_.peek_bundle(s.session_id, token);
    auto second = m_.peek_bundle(s.session_id, token);
    EXPECT_EQ(first, second);
    EXPECT_EQ(m_.session_count(), count);
    // Has to come last, as this call does change the state in the ready row. The whole results are
    // compared, so refusals must agree as well as statuses.
    EXPECT_EQ(first, m_.consume_bundle(s.session_id, token));
  }
}

TEST_F(PairFlow, PeekOfAnExpiredSessionLeavesItForTheNextOperation) {
  const auto s = open_session(m_);
  upload(m_, s);
  // The expiry time itself still belongs to the session's life: at expires_at_ms the bundle is
  // ready, and one millisecond later the session is expired.
  clock_.set(s.expires_at_ms);
  EXPECT_EQ(*m_.peek_bundle(s.session_id, s.join_token), PairBundleStatus::ready(BUNDLE));
  clock_.set(s.expires_at_ms + 1);
  EXPECT_EQ(*m_.peek_bundle(s.session_id, s.join_token), PairBundleStatus::expired());
  // Expiry is decided before the token is looked at, so even a wrong token gets expired here and
  // not Unauthorized.
  EXPECT_EQ(*m_.peek_bundle(s.session_id, "wrong"), PairBundleStatus::expired());
  EXPECT_EQ(m_.session_count(), 1u);
  // Not removed by the peek: the next operation still meets it as expired.
  EXPECT_EQ(outcome(m_.get_join_info(s.session_id, s.join_token)), "Expired");
  // get_join_info removed the session on finding it expired. A peek reports the same expiry but
  // leaves the removal to operations like this one.
  EXPECT_EQ(m_.session_count(), 0u);
}

// Looking at the state and marking it consumed must be one indivisible step. If two threads could
// both see the bundle as ready before either marked it, it would be handed out twice.
TEST_F(PairFlow, ConcurrentCollectionsDeliverTheBundleExactlyOnce) {
  const auto s = open_session(m_);
  upload(m_, s);
  std::atomic<int> ready{0};
  std::atomic<int> consumed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto got = m_.consume_bundle(s.session_id, s.join_token);
        // The counters are atomic because all eight threads add to them. A refused call adds to
        // neither, so it would show up as a total that is too low.
        if (got && got->kind == PairBundleStatus::Kind::Ready) ++ready;
        if (got && got->kind == PairBundleStatus::Kind::Consumed) ++consumed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ready.load(), 1);
  // Eight threads with 50 calls each make 400 collections; one gets the bundle, which leaves 399
  // that must hear consumed.
  EXPECT_EQ(consumed.load(), 8 * 50 - 1);
}

TEST_F(PairFlow, ConcurrentRoadsOnSeparateSessionsAllComplete) {
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running; the counter is shared by reference, and the threads are joined before it goes out
    // of scope.
    threads.emplace_back([&, t] {
      auto vault = VAULT_B;
      // Writes the thread number into the last byte of a local copy, giving the four threads four
      // different vault ids.
      vault.data[15] = static_cast<std::uint8_t>(t);
      for (int i = 0; i < 20; ++i) {
        auto created = m_.create_session(create_params(vault));
        // Any failed step ends this thread's work early, so an error shows up as fewer than 80
        // deliveries in the check after the joins.
        if (!created) return;
        const auto& s = *created;
        if (!m_.submit_client_auth(s.session_id, s.join_token, client_auth_payload())) return;
        if (!m_.submit_confirmation(s.session_id, s.host_token, SasDecision::Accept)) return;
        if (!m_.submit_confirmation(s.session_id, s.join_token, SasDecision::Accept)) return;
        if (!m_.upload_bundle(s.session_id, s.host_token, BUNDLE)) return;
        auto got = m_.consume_bundle(s.session_id, s.join_token);
        if (got && *got == PairBundleStatus::ready(BUNDLE)) ++delivered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 4 * 20);
  // Collected sessions stay in the machine, so all 80 are still counted. This also relies on the
  // default config admitting 20 sessions for one vault and 80 in total.
  EXPECT_EQ(m_.session_count(), 4u * 20u);
}

}  // namespace
}  // namespace tarnwick::core
