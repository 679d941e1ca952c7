/*
 * Decides what a pairing request gets back and how it alters the session, with the caller
 * supplying both the session and the time. Each operation is a ladder of early returns: the first
 * failing check fixes the answer, and no field is written until the last check has passed. A
 * session goes from creation through client auth, two confirmations and an upload to a single
 * collection, each step leaving the fields that the next one tests. A rejection can end that path
 * at any point before the collection.
 */
#include "core/pair/pair_rules.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace tarnwick::core::pair_rules {
namespace {

// A refusal not yet tied to an answer type, so that not_live is written once and refuse<T> turns
// its result into the PairStep<T> of whichever operation called it.
struct Refusal {
  PairError error;
  SessionChange change = SessionChange::None;
};

template <class T>
PairStep<T> refuse(Refusal r) {
  return {std::move(r.error), r.change};
}

template <class T>
PairStep<T> refuse(PairError e) {
  return {std::move(e), SessionChange::None};
}

// The common start of every operation but the collection: NotFound when
// there is no session, Expired (and the session to go) past its expiry.
std::optional<Refusal> not_live(const StoredSession* s, std::uint64_t now) {
  // This has to run before any other check: the callers dereference s as soon as nullopt comes
  // back.
  if (!s) return Refusal{PairError::not_found()};
  // The expiry instant itself is still live: a session expiring at 500000 passes at 500000 and is
  // refused at 500001.
  if (s->expired_at(now)) return Refusal{PairError::expired(), SessionChange::Remove};
  return std::nullopt;
}

// The checks consume_bundle and peek_bundle share on a live session, so that
// the look answers what the collection would: the answer, or nullopt when a
// bundle is there to collect.
std::optional<PairResult<PairBundleStatus>> not_collectable(const StoredSession& s, const PairTokenHash& join_token) {
  using Answer = PairResult<PairBundleStatus>;
  // The token goes first, so a caller without the join token is told none of the states below.
  if (!s.join_token_hash.matches(join_token)) return Answer(PairError::unauthorized());
  // Rejected goes before consumed here, the reverse of the other operations. It matters only for a
  // record with both times set, which these rules cannot produce, since each final state refuses
  // the step that leads to the other.
  if (s.rejected()) return Answer(PairBundleStatus::rejected());
  if (s.consumed()) return Answer(PairBundleStatus::consumed());
  // A collected session has no bundle either, so this test must follow consumed(); otherwise the
  // joiner would be told to go on waiting.
  if (!s.bundle_b64) return Answer(PairBundleStatus::waiting());
  return std::nullopt;
}

// Comparing a with max - b keeps the test itself from wrapping. A wrapped sum would put the expiry
// in the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

std::uint64_t lifetime_ms(const PairMachineConfig& config, std::uint64_t requested_ms) {
  // The order matters when the limits are odd (a floor above the maximum):
  // the minimum is applied last and wins.
  std::uint64_t lifetime = std::max(requested_ms, config.ttl_floor_ms);
  // With the default limits a request of 0 is raised to 1000, passes here unchanged and ends at
  // 300000, while a request of 7200000 is cut to 1800000.
  lifetime = std::min(lifetime, config.max_ttl_ms);
  return std::max(lifetime, config.min_ttl_ms);
}

std::uint64_t expiry_ms(const PairMachineConfig& config, std::uint64_t now, std::uint64_t requested_ms) {
  return saturating_add(now, lifetime_ms(config, requested_ms));
}

// Uses the same expired_at as not_live, so a session stops counting at the moment operations start
// refusing it, even if it has not been removed yet.
bool holds_a_place(const StoredSession& s, std::uint64_t now) { return !s.expired_at(now); }

bool counts_for_vault(const StoredSession& s, const boost::uuids::uuid& vault, std::uint64_t now) {
  return s.vault_id == vault && !s.consumed() && !s.expired_at(now);
}

PairResult<void> admit(const PairMachineConfig& config, const PairSessionCounts& counts) {
  // The counts leave out the session being created, hence >=: with a maximum of 2048 a create is
  // admitted at 2047 held and refused at 2048.
  if (counts.held >= config.max_sessions) {
    return PairError::capacity_exceeded("pair session capacity reached (max=" + std::to_string(config.max_sessions) +
                                        "); retry later");
  }
  if (counts.live_for_vault >= config.max_active_sessions_per_vault) {
    return PairError::capacity_exceeded(
        "too many active pair sessions for vault (max=" + std::to_string(config.max_active_sessions_per_vault) + ")");
  }
  return {};
}

NewPairSession new_session(const PairMachineConfig& config, PairSessionCreateParams params, std::uint64_t now) {
  NewPairSession fresh;
  fresh.session_id = random_uuid_v4();
  fresh.created = PairSessionCreated{
      .session_id = fresh.session_id,
      .host_token = random_pair_token(),
      .join_token = random_pair_token(),
      .expires_at_ms = expiry_ms(config, now, params.ttl_ms),
  };
  // The client auth, the bundle and the confirmation, rejection and consumption times stay unset,
  // which is how the other rules recognise a session where nothing has happened yet.
  StoredSession& s = fresh.session;
  s.host_token_hash = PairTokenHash::of(fresh.created.host_token);
  s.join_token_hash = PairTokenHash::of(fresh.created.join_token);
  s.host_spake_msg_b64 = std::move(params.host_spake_msg_b64);
  s.challenge_b64 = std::move(params.challenge_b64);
  s.vault_id = params.vault_id;
  s.host_device_id = params.host_device_id;
  s.expires_at_ms = fresh.created.expires_at_ms;
  return fresh;
}

PairStep<PairJoinInfo> get_join_info(const StoredSession* s, const PairTokenHash& join_token, std::uint64_t now) {
  if (auto gone = not_live(s, now)) return refuse<PairJoinInfo>(std::move(*gone));
  if (!s->join_token_hash.matches(join_token)) return refuse<PairJoinInfo>(PairError::unauthorized());
  if (s->consumed()) return refuse<PairJoinInfo>(PairError::already_consumed());
  if (s->rejected()) return refuse<PairJoinInfo>(PairError::rejected());
  return {PairJoinInfo{
      .vault_id = s->vault_id,
      .host_device_id = s->host_device_id,
      .host_spake_msg_b64 = s->host_spake_msg_b64,
      .challenge_b64 = s->challenge_b64,
      .expires_at_ms = s->expires_at_ms,
  }};
}

PairStep<void> submit_client_auth(StoredSession* s, const PairTokenHash& join_token, PairClientAuthPayload payload,
                                  std::uint64_t now) {
  if (auto gone = not_live(s, now)) return refuse<void>(std::move(*gone));
  if (!s->join_token_hash.matches(join_token)) return refuse<void>(PairError::unauthorized());
  if (s->consumed()) return refuse<void>(PairError::already_consumed());
  if (s->rejected()) return refuse<void>(PairError::rejected());
  // A second submission is refused so that the data the two sides confirm cannot be swapped after
  // they have seen it.
  if (s->client_auth) return refuse<void>(PairError::client_auth_already_submitted());
  s->client_auth = std::move(payload);
  // Confirmations given before the client auth existed did not confirm this
  // client auth, so they do not count.
  s->host_confirmed_at_ms.reset();
  s->join_confirmed_at_ms.reset();
  s->bundle_b64.reset();
  return {{}, SessionChange::Replace};
}

PairStep<PairClientAuthStatus> poll_client_auth(const StoredSession* s, const PairTokenHash& host_token,
                                                std::uint64_t now) {
  if (auto gone = not_live(s, now)) return refuse<PairClientAuthStatus>(std::move(*gone));
  if (!s->host_token_hash.matches(host_token)) return refuse<PairClientAuthStatus>(PairError::unauthorized());
  // No consumed/rejected refusal: this is how the host learns of a rejection.
  return {PairClientAuthStatus{
      .client_auth = s->client_auth,
      .host_confirmed = s->host_confirmed_at_ms.has_value(),
      .join_confirmed = s->join_confirmed_at_ms.has_value(),
      .rejected = s->rejected(),
  }};
}

PairStep<PairRole> submit_confirmation(StoredSession* s, const PairTokenHash& token, SasDecision decision,
                                       std::uint64_t now) {
  if (auto gone = not_live(s, now)) return refuse<PairRole>(std::move(*gone));
  // Final states are reported before the token is looked at.
  if (s->consumed()) return refuse<PairRole>(PairError::already_consumed());
  if (s->rejected()) return refuse<PairRole>(PairError::rejected());
  PairRole role;
  // The request does not state its side; the hash that matches decides it.
  if (s->host_token_hash.matches(token)) {
    role = PairRole::Host;
  } else if (s->join_token_hash.matches(token)) {
    role = PairRole::Joiner;
  } else {
    return refuse<PairRole>(PairError::unauthorized());
  }
  if (decision == SasDecision::Accept) {
    (role == PairRole::Host ? s->host_confirmed_at_ms : s->join_confirmed_at_ms) = now;
  } else {
    // The confirmation times stay. This time alone closes the session: uploads and further
    // verdicts are refused from now on, while poll_client_auth still answers.
    s->rejected_at_ms = now;
    s->client_auth.reset();
    s->bundle_b64.reset();
  }
  return {role, SessionChange::Replace};
}

PairStep<void> upload_bundle(StoredSession* s, const PairTokenHash& host_token, std::string bundle_b64,
                             std::uint64_t now) {
  if (auto gone = not_live(s, now)) return refuse<void>(std::move(*gone));
  if (!s->host_token_hash.matches(host_token)) return refuse<void>(PairError::unauthorized());
  if (s->consumed()) return refuse<void>(PairError::already_consumed());
  if (s->rejected()) return refuse<void>(PairError::rejected());
  if (s->bundle_b64) return refuse<void>(PairError::bundle_already_uploaded());
  if (!s->client_auth) return refuse<void>(PairError::client_auth_not_submitted());
  // submit_client_auth clears both times, so finding them set together with a client auth means
  // that each side accepted after it arrived.
  if (!s->host_confirmed_at_ms || !s->join_confirmed_at_ms) return refuse<void>(PairError::confirmation_pending());
  s->bundle_b64 = std::move(bundle_b64);
  return {{}, SessionChange::Replace};
}

PairStep<PairBundleStatus> consume_bundle(StoredSession* s, const PairTokenHash& join_token, std::uint64_t now) {
  // Unknown and expired sessions are a status, not an error: the joiner
  // polls here until something final comes back.
  if (!s) return {PairBundleStatus::expired()};
  if (s->expired_at(now)) return {PairBundleStatus::expired(), SessionChange::Remove};
  if (auto answer = not_collectable(*s, join_token)) return {std::move(*answer)};
  // not_collectable returns nullopt only when a bundle is present, so the dereference holds.
  std::string bundle = std::move(*s->bundle_b64);
  // Moving from the string leaves the optional engaged, so without this reset the session would
  // still seem to have a bundle.
  s->bundle_b64.reset();
  s->consumed_at_ms = now;
  return {PairBundleStatus::ready(std::move(bundle)), SessionChange::Replace};
}

PairResult<PairBundleStatus> peek_bundle(const StoredSession* s, const PairTokenHash& join_token, std::uint64_t now) {
  if (!s || s->expired_at(now)) return PairBundleStatus::expired();
  if (auto answer = not_collectable(*s, join_token)) return std::move(*answer);
  return PairBundleStatus::ready(*s->bundle_b64);
}

}  // namespace tarnwick::core::pair_rules
