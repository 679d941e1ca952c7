// The pairing rules, written once: lifetimes, limits, and for each operation
// the order of its checks, its answer and what it does to the session. Pure
// functions of a StoredSession and the time `now` (ms since the epoch): no
// I/O, no clock, no lock, no idea where sessions are kept. A session table
// (PairSessionMachine in memory, or a store shared by several relays) finds
// the session named by a request, applies the rule, then does what the
// step's `change` says, all as one atomic step with respect to other
// operations on that session.
//
// Each operation takes the session found under the requested id, or nullptr
// when there is none. Every refusal is a PairError and leaves the session as
// it was, except that an expired session met by an operation is to be removed
// (peek_bundle excepted: it changes nothing, ever). Tokens arrive as the hash
// of what the client presented and are compared in constant time with the
// session's hashes; no rule ever sees or stores a token's text.
#pragma once

#include "core/pair/pair_error.h"
#include "core/pair/pair_records.h"
#include "core/pair/pair_secrets.h"
#include "core/pair/stored_session.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <string>

namespace tarnwick::core {

// What the table must do with the session once a step is done.
enum class SessionChange {
  None,     // nothing changed
  Replace,  // the session was changed in place: keep the new value
  Remove,   // the session had expired: delete it
};

template <class T>
struct PairStep {
  PairResult<T> answer;
  SessionChange change = SessionChange::None;
};

// The counts that decide whether a new session is admitted, taken at the
// `now` of the create and including everything admitted before it.
struct PairSessionCounts {
  std::uint64_t held = 0;            // sessions not expired, whatever their state
  std::uint64_t live_for_vault = 0;  // the vault's sessions counted by counts_for_vault
};

// A session drawn by new_session but not yet admitted or stored.
struct NewPairSession {
  boost::uuids::uuid session_id{};
  StoredSession session;       // holds the token hashes only
  PairSessionCreated created;  // the tokens in the clear: for the host, once
};

namespace pair_rules {

// The lifetime of a new session: the requested one raised to ttl_floor_ms,
// lowered to max_ttl_ms, then raised to min_ttl_ms (the minimum wins when the
// limits are odd).
std::uint64_t lifetime_ms(const PairMachineConfig& config, std::uint64_t requested_ms);

// now + lifetime_ms, saturating at 2^64 - 1.
std::uint64_t expiry_ms(const PairMachineConfig& config, std::uint64_t now, std::uint64_t requested_ms);

// Whether `s` holds a place toward the total limit: every session that has
// not expired, consumed and rejected ones included.
bool holds_a_place(const StoredSession& s, std::uint64_t now);

// Whether `s` counts toward `vault`'s limit: a session of that vault, not
// expired and not consumed. Rejected sessions count, or a host could cycle
// create and reject without bound.
bool counts_for_vault(const StoredSession& s, const boost::uuids::uuid& vault, std::uint64_t now);

// The limits, total first so that a full table says so whatever the vault:
// CapacityExceeded "pair session capacity reached (max={max_sessions}); retry
// later" when counts.held >= max_sessions, else "too many active pair sessions
// for vault (max={max_active_sessions_per_vault})" when counts.live_for_vault
// reaches that limit.
PairResult<void> admit(const PairMachineConfig& config, const PairSessionCounts& counts);

// A fresh random session id and two fresh tokens, the session with their
// hashes and the create params moved in, expiring at expiry_ms. The caller
// admits it (admit) before storing it.
NewPairSession new_session(const PairMachineConfig& config, PairSessionCreateParams params, std::uint64_t now);

// The join information. Errors in order: NotFound, Expired (Remove),
// Unauthorized, AlreadyConsumed, Rejected. Changes nothing otherwise.
PairStep<PairJoinInfo> get_join_info(const StoredSession* s, const PairTokenHash& join_token, std::uint64_t now);

// Stores the client auth (once) and clears both confirmations and any bundle:
// confirmations given before it did not confirm it. Errors in order:
// NotFound, Expired (Remove), Unauthorized, AlreadyConsumed, Rejected,
// ClientAuthAlreadySubmitted. Success: Replace.
PairStep<void> submit_client_auth(StoredSession* s, const PairTokenHash& join_token, PairClientAuthPayload payload,
                                  std::uint64_t now);

// The host's view: a copy of the client auth, if any, and the three flags.
// Answers on consumed and rejected sessions too: this is how the host learns
// of a rejection. Errors in order: NotFound, Expired (Remove), Unauthorized.
PairStep<PairClientAuthStatus> poll_client_auth(const StoredSession* s, const PairTokenHash& host_token,
                                                std::uint64_t now);

// One side's SAS verdict, with either token; the answer says whose it was.
// Accept sets that side's confirmation time to `now` (again, if repeated);
// Reject by either side rejects the session for good and discards the client
// auth and the bundle. Errors in order: NotFound, Expired (Remove),
// AlreadyConsumed, Rejected, then the tokens (host first): Unauthorized.
// Success: Replace.
PairStep<PairRole> submit_confirmation(StoredSession* s, const PairTokenHash& token, SasDecision decision,
                                       std::uint64_t now);

// Stores the host's bundle (moved in) once both sides confirmed after the
// client auth arrived. Errors in order: NotFound, Expired (Remove),
// Unauthorized, AlreadyConsumed, Rejected, BundleAlreadyUploaded,
// ClientAuthNotSubmitted, ConfirmationPending. Success: Replace.
PairStep<void> upload_bundle(StoredSession* s, const PairTokenHash& host_token, std::string bundle_b64,
                             std::uint64_t now);

// The joiner's collection. No session, or an expired one (Remove), is the
// status Expired; the only error is Unauthorized; then Rejected, Consumed,
// Waiting as statuses. Ready moves the bundle out of the session and marks it
// consumed (Replace), so the bundle is delivered once: the table must apply
// the Replace before any other operation on the session sees it.
PairStep<PairBundleStatus> consume_bundle(StoredSession* s, const PairTokenHash& join_token, std::uint64_t now);

// What consume_bundle would answer at this moment, changing nothing: Ready
// carries a copy of the bundle, and an expired session is reported as
// Expired but left for the next operation or the purge. For HEAD requests,
// which must not spend the one collection.
PairResult<PairBundleStatus> peek_bundle(const StoredSession* s, const PairTokenHash& join_token, std::uint64_t now);

}  // namespace pair_rules
}  // namespace tarnwick::core
