// The in-memory rendezvous through which a host device hands a vault to a
// joining device: the host opens a session and gets two tokens, the joiner
// fetches the host's key-exchange message, posts its client auth, both sides
// confirm the SAS, the host uploads one encrypted bundle and the joiner
// collects it exactly once. Nothing is persisted and nothing is logged; the
// machine is a table of sessions over the pairing rules (pair_rules.h), which
// check tokens, order, lifetimes and limits, never the content of what is
// passed on.
//
// Threads: every operation may be called from any thread at once. One mutex
// guards the whole table and is held for each whole operation, which does no
// I/O and waits on nothing else, so callers on an async runtime may call it
// directly (after releasing any lock of their own). The relay owns the machine
// through its in-memory pairing store.
//
// Tokens must be passed exactly as received; only their hashes are kept and
// compared, in constant time. Every refusal is a PairError and changes
// nothing, except that an expired session met by an operation is removed at
// that moment (peek_bundle excepted).
#pragma once

#include "core/pair/pair_clock.h"
#include "core/pair/pair_error.h"
#include "core/pair/pair_records.h"
#include "core/pair/pair_rules.h"
#include "core/pair/pair_secrets.h"
#include "core/pair/stored_session.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::core {

class PairSessionMachine {
 public:
  // An empty machine with the given limits, reading time from `clock`.
  explicit PairSessionMachine(PairMachineConfig config, PairClock clock = system_now_ms);
  PairSessionMachine(const PairSessionMachine&) = delete;
  PairSessionMachine& operator=(const PairSessionMachine&) = delete;

  const PairMachineConfig& config() const { return config_; }

  // Opens a session. The lifetime is params.ttl_ms raised to ttl_floor_ms,
  // lowered to max_ttl_ms, then raised to min_ttl_ms; expires_at_ms saturates
  // at 2^64 - 1. Purges expired sessions first. Fails with CapacityExceeded
  // when max_sessions are held in total, else when the vault already has
  // max_active_sessions_per_vault live unconsumed sessions (rejected ones count).
  PairResult<PairSessionCreated> create_session(PairSessionCreateParams params);

  // What the joiner needs to start. Errors: NotFound, Expired, Unauthorized,
  // AlreadyConsumed, Rejected. Changes nothing; may be repeated.
  PairResult<PairJoinInfo> get_join_info(const boost::uuids::uuid& session_id, std::string_view join_token);

  // Stores the joiner's client auth (once per session) and clears both
  // confirmations and any bundle. Errors: NotFound, Expired, Unauthorized,
  // AlreadyConsumed, Rejected, ClientAuthAlreadySubmitted.
  PairResult<void> submit_client_auth(const boost::uuids::uuid& session_id, std::string_view join_token,
                                      PairClientAuthPayload payload);

  // The host's view: a copy of the client auth, if any, and the three flags.
  // Answers on consumed and rejected sessions too. Errors: NotFound, Expired,
  // Unauthorized.
  PairResult<PairClientAuthStatus> poll_client_auth(const boost::uuids::uuid& session_id, std::string_view host_token);

  // Records one side's SAS verdict; either token is accepted and the result
  // says whose it was. Accept (re)sets that side's confirmation time and needs
  // no client auth; Reject by either side rejects the session for good and
  // discards the client auth and the bundle. Checks, in order: NotFound,
  // Expired, AlreadyConsumed, Rejected, then the tokens (host first), Unauthorized.
  PairResult<PairRole> submit_confirmation(const boost::uuids::uuid& session_id, std::string_view token,
                                           SasDecision decision);

  // Stores the host's bundle once both sides confirmed after the client auth
  // arrived. Errors, in order: NotFound, Expired, Unauthorized,
  // AlreadyConsumed, Rejected, BundleAlreadyUploaded, ClientAuthNotSubmitted,
  // ConfirmationPending. The bundle is moved in.
  PairResult<void> upload_bundle(const boost::uuids::uuid& session_id, std::string_view host_token,
                                 std::string bundle_b64);

  // The joiner's collection. An unknown or expired session is the status
  // Expired, not an error; the only error is Unauthorized. Ready hands the
  // bundle over (the session keeps no copy) and marks the session consumed,
  // so every later call answers Consumed.
  PairResult<PairBundleStatus> consume_bundle(const boost::uuids::uuid& session_id, std::string_view join_token);

  // Answers what consume_bundle would answer at this moment, with the same
  // error, but changes nothing: Ready carries a copy of the bundle and leaves
  // it in place, and an expired session is reported as Expired but not
  // removed. For HEAD requests, which must not spend the one collection.
  PairResult<PairBundleStatus> peek_bundle(const boost::uuids::uuid& session_id, std::string_view join_token) const;

  // The same operations with the token already hashed (PairTokenHash::of),
  // as a pairing store passes it on; the ones above hash and call these.
  PairResult<PairJoinInfo> get_join_info(const boost::uuids::uuid& session_id, const PairTokenHash& join_token);
  PairResult<void> submit_client_auth(const boost::uuids::uuid& session_id, const PairTokenHash& join_token,
                                      PairClientAuthPayload payload);
  PairResult<PairClientAuthStatus> poll_client_auth(const boost::uuids::uuid& session_id,
                                                    const PairTokenHash& host_token);
  PairResult<PairRole> submit_confirmation(const boost::uuids::uuid& session_id, const PairTokenHash& token,
                                           SasDecision decision);
  PairResult<void> upload_bundle(const boost::uuids::uuid& session_id, const PairTokenHash& host_token,
                                 std::string bundle_b64);
  PairResult<PairBundleStatus> consume_bundle(const boost::uuids::uuid& session_id, const PairTokenHash& join_token);
  PairResult<PairBundleStatus> peek_bundle(const boost::uuids::uuid& session_id, const PairTokenHash& join_token) const;

  // Removes every session whose expires_at_ms is before the clock's reading.
  void purge_expired();

  // Number of sessions held, expired ones not yet removed included.
  std::size_t session_count() const;

 private:
  using Table = std::unordered_map<boost::uuids::uuid, StoredSession>;  // std::hash from uuid_hash.hpp

  // Applies `rule` (session or nullptr, now) to the session under `id`,
  // removes it if the step says so, and gives the step's answer. The caller
  // holds mutex_; the session is changed in place, so Replace needs nothing.
  template <class Rule>
  auto apply(const boost::uuids::uuid& id, Rule rule);
  void remove_expired(std::uint64_t now);

  const PairMachineConfig config_;
  const PairClock clock_;
  mutable std::mutex mutex_;
  Table table_;
};

}  // namespace tarnwick::core
