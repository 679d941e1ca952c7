// PairSessionStore: the pairing sessions as the handlers see them, wherever
// they are kept. One call per pairing step; every call is awaited from a
// handler's coroutine and resumes it on its own executor. The handlers hold
// no lock around a call and never count or check a session themselves.
//
// The rules are not the engine's: every engine applies core/pair/pair_rules.h
// to the session it loaded (lifetimes, check order, answers, error texts) and
// turns a pairing refusal into a RelayError with to_relay_error
// (pairing_responses.h), so every engine answers a client alike. An engine
// only finds, stores and removes sessions, and must provide:
// - Atomic operations: the load, the rule and the write of one call act as
//   one step with respect to every other call on the same session, on any
//   relay instance sharing the store (a lock, or a compare-and-replace of
//   the session with a retry).
// - Exactly-once delivery: of concurrent consume_bundle calls, across the
//   whole store, one gets Ready; the others see the session consumed.
//   peek_bundle never consumes and never removes.
// - Expiry: a session stays until the rules meet it expired (they answer
//   Expired and say remove it) or purge_expired takes it; it may vanish
//   sooner than that only after its expires_at_ms has passed.
// - Limits across all instances: create admits with pair_rules::admit on
//   counts that include every session admitted before it anywhere, and a
//   refused create stores nothing.
// - Tokens: only PairTokenHash values arrive (the handler hashes what the
//   client presented); sessions keep only hashes, and the comparison happens
//   in the relay, in constant time, by the rules.
// Failures: a pairing refusal as above (400, 401 or 429), or, for a store
// that can fail (unreachable, corrupt record), RelayError::Internal whose
// text goes to the log only (500). A step whose write is not known to have
// happened must not have answered success.
//
// Arguments go by value: an engine may finish the work on another thread
// after the caller has moved on. Once started, a call runs to completion; a
// cancelled request only drops the answer.
#pragma once

#include "core/pair/pair_records.h"
#include "core/pair/pair_secrets.h"
#include "relay/base/relay_error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::relay {

class PairSessionStore {
 public:
  virtual ~PairSessionStore() = default;

  // A new session with fresh tokens (pair_rules::new_session), admitted by
  // the limits; the only time the tokens exist in the clear. TooManyRequests
  // with the limit's text when refused.
  virtual boost::asio::awaitable<RelayResult<core::PairSessionCreated>> create(
      core::PairSessionCreateParams params) = 0;

  virtual boost::asio::awaitable<RelayResult<core::PairJoinInfo>> join_info(boost::uuids::uuid session_id,
                                                                            core::PairTokenHash join_token) = 0;

  virtual boost::asio::awaitable<RelayResult<void>> submit_client_auth(boost::uuids::uuid session_id,
                                                                       core::PairTokenHash join_token,
                                                                       core::PairClientAuthPayload payload) = 0;

  virtual boost::asio::awaitable<RelayResult<core::PairClientAuthStatus>> poll_client_auth(
      boost::uuids::uuid session_id, core::PairTokenHash host_token) = 0;

  // Either token; the answer says whose it was.
  virtual boost::asio::awaitable<RelayResult<core::PairRole>> confirm(boost::uuids::uuid session_id,
                                                                      core::PairTokenHash token,
                                                                      core::SasDecision decision) = 0;

  virtual boost::asio::awaitable<RelayResult<void>> upload_bundle(boost::uuids::uuid session_id,
                                                                  core::PairTokenHash host_token,
                                                                  std::string bundle_b64) = 0;

  // Ready at most once per session across the store.
  virtual boost::asio::awaitable<RelayResult<core::PairBundleStatus>> consume_bundle(
      boost::uuids::uuid session_id, core::PairTokenHash join_token) = 0;

  // What consume_bundle would answer now; changes nothing (HEAD requests).
  virtual boost::asio::awaitable<RelayResult<core::PairBundleStatus>> peek_bundle(boost::uuids::uuid session_id,
                                                                                  core::PairTokenHash join_token) = 0;

  // Removes the sessions past their expiry; failures are the engine's to log.
  virtual boost::asio::awaitable<void> purge_expired() = 0;

  // Sessions this store holds now (expired ones not yet purged included),
  // for metrics; nothing when the engine cannot count them cheaply.
  virtual std::optional<std::uint64_t> held_sessions() const { return std::nullopt; }
};

}  // namespace tarnwick::relay
