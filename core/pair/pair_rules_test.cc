// The pairing rules of each operation applied directly to session values, as
// a table that loads sessions from elsewhere applies them: the check order on
// every state (including states no road through the rules reaches, which a
// loaded record could still hold), what each step tells the table to do, and
// what it changes.
#include "core/pair/pair_rules.h"

#include "core/pair/pair_test_support.h"

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::core {
namespace {

using namespace tarnwick::core::testing;

// The rules see only the hash of a token, so readable texts do here. Each has 43 characters, the
// length of a real one.
const std::string HOST_TOKEN = "host-token-host-token-host-token-host-token";
const std::string JOIN_TOKEN = "join-token-join-token-join-token-join-token";
const std::string OTHER_TOKEN = "another-token-another-token-another-token-x";
constexpr std::uint64_t EXPIRES = 500'000;
// An operation at NOW meets a live session, at EXPIRES one that is live for the last instant, and
// at LATER one that has just expired.
constexpr std::uint64_t NOW = 400'000;
constexpr std::uint64_t LATER = EXPIRES + 1;

// Names for combinations of optional fields, which is all the rules have to go by; session_in
// turns each name into those fields. Failure traces print the number, so "state 5" means Uploaded,
// and inserting an enumerator shifts the ones after it.
enum class State {
  Absent,
  Open,                 // created, nothing else
  ConfirmedEarly,       // both confirmed before any client auth
  ClientAuth,           // client auth in, no confirmation
  Confirmed,            // client auth and both confirmations
  Uploaded,             // ... and the bundle
  Consumed,             // bundle collected
  Rejected,             // rejected after the upload: client auth and bundle gone
  ConsumedAndRejected,  // unreachable through the rules; a loaded record may hold it
  RejectedWithBundle,   // likewise
};

// Sets the fields directly instead of running the rules, so that a mistake in one rule cannot
// shape the session another is tested on, and so that unreachable states can be built at all.
// Absent becomes nullopt, which the table test passes on as a null pointer.
std::optional<StoredSession> session_in(State state) {
  if (state == State::Absent) return std::nullopt;
  StoredSession s;
  s.host_token_hash = PairTokenHash::of(HOST_TOKEN);
  s.join_token_hash = PairTokenHash::of(JOIN_TOKEN);
  s.host_spake_msg_b64 = "aG9zdA";
  s.challenge_b64 = "Y2hhbA";
  s.vault_id = VAULT_A;
  s.host_device_id = HOST_DEVICE;
  // The expiry is the same in every state; rows that need an expired session move the time of the
  // call instead.
  s.expires_at_ms = EXPIRES;
  switch (state) {
    // Absent has already returned above. Naming it keeps the switch complete without a default, so
    // a compiler that checks enum switches can point out a state added later.
    case State::Absent:
    case State::Open: break;
    case State::ConfirmedEarly:
      // The two times differ from each other and from NOW, so a swap of the sides or a fresh
      // acceptance shows up when sessions are compared.
      s.host_confirmed_at_ms = 10;
      s.join_confirmed_at_ms = 11;
      break;
    case State::ClientAuth: s.client_auth = client_auth_payload(); break;
    // These three share the client auth and both confirmations, and the two ifs below add what
    // sets them apart. Consumed keeps the shared fields because a collection takes away only the
    // bundle.
    case State::Confirmed:
    case State::Uploaded:
    case State::Consumed:
      s.client_auth = client_auth_payload();
      s.host_confirmed_at_ms = 20;
      s.join_confirmed_at_ms = 21;
      if (state == State::Uploaded) s.bundle_b64 = BUNDLE;
      if (state == State::Consumed) s.consumed_at_ms = 30;
      break;
    case State::Rejected: s.rejected_at_ms = 40; break;
    case State::ConsumedAndRejected:
      s.consumed_at_ms = 30;
      s.rejected_at_ms = 40;
      break;
    // The client auth and the bundle stay set so that two refusals apply at once: the rows using
    // this state show that Rejected wins over the "already" errors, and over Ready in a
    // collection.
    case State::RejectedWithBundle:
      s.client_auth = client_auth_payload();
      s.bundle_b64 = BUNDLE;
      s.rejected_at_ms = 40;
      break;
  }
  return s;
}

// Every field, for comparing sessions and for readable failures.
std::string describe(const StoredSession& s) {
  std::ostringstream out;
  // An unset time prints as "-", which keeps it distinct from a time of 0.
  auto opt = [&](const char* name, const std::optional<std::uint64_t>& v) {
    out << name << '=' << (v ? std::to_string(*v) : "-") << ' ';
  };
  opt("host_confirmed", s.host_confirmed_at_ms);
  opt("join_confirmed", s.join_confirmed_at_ms);
  opt("rejected", s.rejected_at_ms);
  opt("consumed", s.consumed_at_ms);
  for (const auto* h : {&s.host_token_hash, &s.join_token_hash}) {
    // Without the cast a uint8_t would be streamed as a character, not as a number.
    for (const std::uint8_t b : h->bytes) out << static_cast<int>(b) << ',';
    out << ' ';
  }
  out << s.host_spake_msg_b64 << ' ' << s.challenge_b64 << ' ';
  if (s.client_auth) {
    out << "client_auth=" << s.client_auth->client_spake_msg_b64 << '/' << s.client_auth->device_id << '/'
        << s.client_auth->exchange_key_b64 << '/' << s.client_auth->signing_key_b64 << '/'
        << s.client_auth->proof_signature_b64 << ' ';
  }
  out << "bundle=" << (s.bundle_b64 ? *s.bundle_b64 : "-") << ' ' << s.vault_id << ' ' << s.host_device_id << ' '
      << s.expires_at_ms;
  return out.str();
}

// Returns string literals, so Seen can keep the bare pointer. The "?" at the end is reached only
// by a value outside the enum.
const char* change_name(SessionChange c) {
  switch (c) {
    case SessionChange::None: return "None";
    case SessionChange::Replace: return "Replace";
    case SessionChange::Remove: return "Remove";
  }
  return "?";
}

// The "status " prefix keeps a status apart from an error of the same name: an expired session
// gives "status Expired" from consume_bundle but plain "Expired" from get_join_info.
std::string answer_of(const PairResult<PairBundleStatus>& r) {
  if (!r) return std::string(kind_name(r.error().kind));
  // Indexed by the enum's value, so the order must stay that of PairBundleStatus::Kind, from
  // Waiting at 0 to Expired at 4.
  static constexpr const char* names[] = {"Waiting", "Ready", "Consumed", "Rejected", "Expired"};
  return std::string("status ") + names[static_cast<int>(r->kind)];
}

// The role is part of the text, so a row also checks which side the token was taken for.
std::string answer_of(const PairResult<PairRole>& r) {
  if (!r) return std::string(kind_name(r.error().kind));
  return *r == PairRole::Host ? "ok Host" : "ok Joiner";
}

// Overload resolution prefers the two non-template functions above for their own types, which
// leaves this one the join info, the client-auth status and the void answers.
template <class T>
std::string answer_of(const PairResult<T>& r) {
  return outcome(r);
}

// What one operation answered and told the table to do.
struct Seen {
  std::string answer;
  const char* change;
};

// Flattens steps with different answer types into one type, which is what allows all operations to
// share a single signature.
template <class T>
Seen seen(const PairStep<T>& step) {
  return {answer_of(step.answer), change_name(step.change)};
}

using Operation = std::function<Seen(StoredSession*, const std::string& token, std::uint64_t now)>;

// Wraps each rule so that a table row can name it and pass just a session, a token and a time. The
// wrappers hash the token and fix any further arguments. The list is static, so the references
// that op returns stay valid.
const std::vector<std::pair<const char*, Operation>>& operations() {
  static const std::vector<std::pair<const char*, Operation>> ops = {
      {"get_join_info",
       [](StoredSession* s, const std::string& t, std::uint64_t now) {
         return seen(pair_rules::get_join_info(s, PairTokenHash::of(t), now));
       }},
      {"submit_client_auth",
       [](StoredSession* s, const std::string& t, std::uint64_t now) {
         // The payload is built by the same helper that the expected change below uses, so the
         // stored client auth can be compared with it.
         return seen(pair_rules::submit_client_auth(s, PairTokenHash::of(t), client_auth_payload(), now));
       }},
      {"poll_client_auth",
       [](StoredSession* s, const std::string& t, std::uint64_t now) {
         return seen(pair_rules::poll_client_auth(s, PairTokenHash::of(t), now));
       }},
      {"accept",
       [](StoredSession* s, const std::string& t, std::uint64_t now) {
         return seen(pair_rules::submit_confirmation(s, PairTokenHash::of(t), SasDecision::Accept, now));
       }},
      {"reject",
       [](StoredSession* s, const std::string& t, std::uint64_t now) {
         return seen(pair_rules::submit_confirmation(s, PairTokenHash::of(t), SasDecision::Reject, now));
       }},
      {"upload_bundle",
       [](StoredSession* s, const std::string& t, std::uint64_t now) {
         // This text must equal the one in the "upload stores the bundle" row further down, which
         // expects to find it in the session.
         return seen(pair_rules::upload_bundle(s, PairTokenHash::of(t), "b3RoZXI", now));
       }},
      {"consume_bundle",
       [](StoredSession* s, const std::string& t, std::uint64_t now) {
         return seen(pair_rules::consume_bundle(s, PairTokenHash::of(t), now));
       }},
      {"peek_bundle",
       [](StoredSession* s, const std::string& t, std::uint64_t now) {
         // peek_bundle returns no change, so "None" is filled in here and not observed. What shows
         // that the look changes nothing is the comparison of the session before and after.
         return Seen{answer_of(pair_rules::peek_bundle(s, PairTokenHash::of(t), now)), "None"};
       }},
  };
  return ops;
}

const Operation& op(const char* name) {
  for (const auto& [n, f] : operations()) {
    // The conversion to std::string makes this compare text; two const char pointers would compare
    // addresses.
    if (std::string(n) == name) return f;
  }
  // A mistyped name in a row ends the test with that name as the message, so the row cannot be
  // skipped unnoticed.
  throw std::logic_error(name);
}

TEST(PairRules, EachOperationChecksInItsOrderAndSaysWhatToDoWithTheSession) {
  // Many rows pick a session and token that fail two checks at once, and the answer shows which
  // check comes first. For example, get_join_info on a consumed session with the host token could
  // give Unauthorized or AlreadyConsumed; expecting Unauthorized pins the token check ahead of the
  // state check.
  const struct {
    const char* op;
    State state;
    const std::string& token;
    std::uint64_t now;
    const char* answer;
    const char* change;
  } cases[] = {
      // Absent, then expired, come before everything; an expired session is to go.
      {"get_join_info", State::Absent, JOIN_TOKEN, NOW, "NotFound", "None"},
      {"get_join_info", State::Open, OTHER_TOKEN, LATER, "Expired", "Remove"},
      {"get_join_info", State::Open, JOIN_TOKEN, EXPIRES, "ok", "None"},            // live at the instant itself
      {"get_join_info", State::Consumed, HOST_TOKEN, NOW, "Unauthorized", "None"},  // token before final states
      {"get_join_info", State::Consumed, JOIN_TOKEN, NOW, "AlreadyConsumed", "None"},
      {"get_join_info", State::Rejected, JOIN_TOKEN, NOW, "Rejected", "None"},
      {"get_join_info", State::ConsumedAndRejected, JOIN_TOKEN, NOW, "AlreadyConsumed", "None"},

      {"submit_client_auth", State::Absent, JOIN_TOKEN, NOW, "NotFound", "None"},
      {"submit_client_auth", State::Uploaded, JOIN_TOKEN, LATER, "Expired", "Remove"},
      {"submit_client_auth", State::Consumed, OTHER_TOKEN, NOW, "Unauthorized", "None"},
      {"submit_client_auth", State::ConsumedAndRejected, JOIN_TOKEN, NOW, "AlreadyConsumed", "None"},
      {"submit_client_auth", State::RejectedWithBundle, JOIN_TOKEN, NOW, "Rejected", "None"},  // before "already"
      {"submit_client_auth", State::ClientAuth, JOIN_TOKEN, NOW, "ClientAuthAlreadySubmitted", "None"},
      {"submit_client_auth", State::Open, HOST_TOKEN, NOW, "Unauthorized", "None"},
      {"submit_client_auth", State::ConfirmedEarly, JOIN_TOKEN, NOW, "ok", "Replace"},

      // The host learns of every state by polling.
      {"poll_client_auth", State::Absent, HOST_TOKEN, NOW, "NotFound", "None"},
      {"poll_client_auth", State::Rejected, OTHER_TOKEN, LATER, "Expired", "Remove"},
      {"poll_client_auth", State::Open, JOIN_TOKEN, NOW, "Unauthorized", "None"},
      {"poll_client_auth", State::ConsumedAndRejected, HOST_TOKEN, NOW, "ok", "None"},

      // Final states before the token; host token tried first.
      {"accept", State::Absent, HOST_TOKEN, NOW, "NotFound", "None"},
      {"accept", State::Open, OTHER_TOKEN, LATER, "Expired", "Remove"},
      {"accept", State::ConsumedAndRejected, OTHER_TOKEN, NOW, "AlreadyConsumed", "None"},
      {"accept", State::Rejected, OTHER_TOKEN, NOW, "Rejected", "None"},
      {"accept", State::Open, OTHER_TOKEN, NOW, "Unauthorized", "None"},
      {"accept", State::Open, HOST_TOKEN, NOW, "ok Host", "Replace"},
      {"accept", State::Confirmed, JOIN_TOKEN, NOW, "ok Joiner", "Replace"},  // again: a new time
      {"reject", State::Consumed, OTHER_TOKEN, NOW, "AlreadyConsumed", "None"},
      {"reject", State::Open, OTHER_TOKEN, NOW, "Unauthorized", "None"},
      {"reject", State::Uploaded, JOIN_TOKEN, NOW, "ok Joiner", "Replace"},

      {"upload_bundle", State::Absent, HOST_TOKEN, NOW, "NotFound", "None"},
      {"upload_bundle", State::Confirmed, OTHER_TOKEN, LATER, "Expired", "Remove"},
      {"upload_bundle", State::Consumed, JOIN_TOKEN, NOW, "Unauthorized", "None"},
      {"upload_bundle", State::ConsumedAndRejected, HOST_TOKEN, NOW, "AlreadyConsumed", "None"},
      {"upload_bundle", State::RejectedWithBundle, HOST_TOKEN, NOW, "Rejected", "None"},
      {"upload_bundle", State::Uploaded, HOST_TOKEN, NOW, "BundleAlreadyUploaded", "None"},
      {"upload_bundle", State::ConfirmedEarly, HOST_TOKEN, NOW, "ClientAuthNotSubmitted", "None"},
      {"upload_bundle", State::ClientAuth, HOST_TOKEN, NOW, "ConfirmationPending", "None"},
      {"upload_bundle", State::Confirmed, HOST_TOKEN, NOW, "ok", "Replace"},

      // Collection: no session and an expired one are a status; the token
      // is the only error; Rejected before Consumed.
      {"consume_bundle", State::Absent, OTHER_TOKEN, NOW, "status Expired", "None"},
      {"consume_bundle", State::Uploaded, OTHER_TOKEN, LATER, "status Expired", "Remove"},
      {"consume_bundle", State::Uploaded, HOST_TOKEN, NOW, "Unauthorized", "None"},
      {"consume_bundle", State::ConsumedAndRejected, JOIN_TOKEN, NOW, "status Rejected", "None"},
      {"consume_bundle", State::RejectedWithBundle, JOIN_TOKEN, NOW, "status Rejected", "None"},
      {"consume_bundle", State::Consumed, JOIN_TOKEN, NOW, "status Consumed", "None"},
      {"consume_bundle", State::Confirmed, JOIN_TOKEN, NOW, "status Waiting", "None"},
      {"consume_bundle", State::Uploaded, JOIN_TOKEN, EXPIRES, "status Ready", "Replace"},

      // The look answers alike and never asks for a change, not even a removal.
      {"peek_bundle", State::Absent, OTHER_TOKEN, NOW, "status Expired", "None"},
      {"peek_bundle", State::Uploaded, OTHER_TOKEN, LATER, "status Expired", "None"},
      {"peek_bundle", State::Uploaded, HOST_TOKEN, NOW, "Unauthorized", "None"},
      {"peek_bundle", State::ConsumedAndRejected, JOIN_TOKEN, NOW, "status Rejected", "None"},
      {"peek_bundle", State::Consumed, JOIN_TOKEN, NOW, "status Consumed", "None"},
      {"peek_bundle", State::Confirmed, JOIN_TOKEN, NOW, "status Waiting", "None"},
      {"peek_bundle", State::Uploaded, JOIN_TOKEN, EXPIRES, "status Ready", "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " in state " + std::to_string(static_cast<int>(c.state)) + " at " +
                 std::to_string(c.now));
    // Each row gets a session of its own, so a Replace in one row cannot carry over into the next.
    auto session = session_in(c.state);
    const std::string before = session ? describe(*session) : "";
    // The rules take a pointer: the address of the value inside the optional, or null for Absent.
    const Seen got = op(c.op)(session ? &*session : nullptr, c.token, c.now);
    EXPECT_EQ(got.answer, c.answer);
    EXPECT_STREQ(got.change, c.change);
    // Whatever is not a Replace left the session exactly as it was.
    if (session && std::string(c.change) != "Replace") {
      EXPECT_EQ(describe(*session), before);
    }
  }
}

TEST(PairRules, WhatEachSuccessfulStepChanges) {
  // Each expectation is an edit of the starting state, and every field is compared afterwards, so
  // a step that touches anything beyond its edit fails. A repeated acceptance by the joiner, for
  // instance, must move that time from 21 to 400000 and leave the host's at 20.
  const struct {
    const char* why;
    const char* op;
    State state;
    const std::string& token;
    std::function<void(StoredSession&)> expected;  // applied to the state before
  } cases[] = {
      {"client auth clears earlier confirmations", "submit_client_auth", State::ConfirmedEarly, JOIN_TOKEN,
       [](StoredSession& s) {
         s.client_auth = client_auth_payload();
         s.host_confirmed_at_ms.reset();
         s.join_confirmed_at_ms.reset();
       }},
      {"host acceptance takes the time", "accept", State::ClientAuth, HOST_TOKEN,
       [](StoredSession& s) { s.host_confirmed_at_ms = NOW; }},
      {"a repeated acceptance takes the new time", "accept", State::Confirmed, JOIN_TOKEN,
       [](StoredSession& s) { s.join_confirmed_at_ms = NOW; }},
      {"rejection discards client auth and bundle, keeps confirmations", "reject", State::Uploaded, HOST_TOKEN,
       [](StoredSession& s) {
         s.rejected_at_ms = NOW;
         s.client_auth.reset();
         s.bundle_b64.reset();
       }},
      {"upload stores the bundle", "upload_bundle", State::Confirmed, HOST_TOKEN,
       [](StoredSession& s) { s.bundle_b64 = "b3RoZXI"; }},
      {"collection hands the bundle over and keeps no copy", "consume_bundle", State::Uploaded, JOIN_TOKEN,
       [](StoredSession& s) {
         s.bundle_b64.reset();
         s.consumed_at_ms = NOW;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto session = session_in(c.state);
    // A second call builds an equal but separate session: one copy goes through the operation, the
    // other through the expected edit.
    auto expected = session_in(c.state);
    // No row uses Absent, so both optionals hold a session and can be dereferenced.
    c.expected(*expected);
    // The expected edits write NOW, so the operation has to run at that same time.
    const Seen got = op(c.op)(&*session, c.token, NOW);
    EXPECT_STREQ(got.change, "Replace");
    EXPECT_EQ(describe(*session), describe(*expected));
  }
}

TEST(PairRules, CollectionMovesTheBundleOutOnce) {
  auto s = session_in(State::Uploaded);
  const auto join = PairTokenHash::of(JOIN_TOKEN);
  // Both collections work on the same object, which stands in for a table that keeps the changed
  // session.
  auto first = pair_rules::consume_bundle(&*s, join, NOW);
  // Stops the test on an error, because the next line dereferences the answer.
  ASSERT_TRUE(first.answer);
  EXPECT_EQ(*first.answer, PairBundleStatus::ready(BUNDLE));
  // The table applies the Replace, then the next collection sees it consumed.
  auto second = pair_rules::consume_bundle(&*s, join, NOW);
  // By now the bundle is gone as well, so Consumed and not Waiting shows that the consumed check
  // comes before the one for a missing bundle.
  EXPECT_EQ(*second.answer, PairBundleStatus::consumed());
  // A repeated collection leaves nothing to store; the session keeps the time of the first one.
  EXPECT_EQ(second.change, SessionChange::None);
}

TEST(PairRules, PeekOfAReadyBundleLeavesItInPlace) {
  auto s = session_in(State::Uploaded);
  auto looked = pair_rules::peek_bundle(&*s, PairTokenHash::of(JOIN_TOKEN), NOW);
  ASSERT_TRUE(looked);
  EXPECT_EQ(*looked, PairBundleStatus::ready(BUNDLE));
  // The answer alone would look the same if the text had been moved out, so the session itself is
  // read to show that it still has the bundle.
  EXPECT_EQ(s->bundle_b64, BUNDLE);
  // With the bundle in place and no consumption time, a later consume_bundle can still answer
  // Ready.
  EXPECT_FALSE(s->consumed());
}

}  // namespace
}  // namespace tarnwick::core
