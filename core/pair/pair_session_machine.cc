/*
 * Runs the pairing rules over a table of sessions keyed by id and guarded by one mutex. An
 * operation given a text token hashes it and calls its overload for hashed tokens, which locks,
 * finds the session and lets a pair_rules function decide the answer. Creation builds the new
 * session before locking, then purges, counts, asks for admission and inserts. apply and
 * remove_expired take no lock themselves; since std::mutex is not recursive, a method that holds
 * it must not call another that locks.
 */
#include "core/pair/pair_session_machine.h"

#include <utility>

namespace tarnwick::core {

// The default argument covers only a clock left out; this test also replaces an empty one passed
// in, so clock_ can be called without a check.
PairSessionMachine::PairSessionMachine(PairMachineConfig config, PairClock clock)
    : config_(config), clock_(clock ? std::move(clock) : PairClock(system_now_ms)) {}

// The return type is deduced, so this definition has to stand above the methods that call it.
template <class Rule>
auto PairSessionMachine::apply(const boost::uuids::uuid& id, Rule rule) {
  auto it = table_.find(id);
  StoredSession* session = it == table_.end() ? nullptr : &it->second;
  // The clock is read after the caller has locked, so time spent waiting for the mutex counts
  // towards expiry.
  auto step = rule(session, clock_());
  // A rule given nullptr must not ask for Remove, because erasing end() is undefined. The session
  // is destroyed here, before the answer is returned, so the answer must not point into it.
  if (step.change == SessionChange::Remove) table_.erase(it);
  return std::move(step.answer);
}

PairResult<PairSessionCreated> PairSessionMachine::create_session(PairSessionCreateParams params) {
  // Time, randomness and hashing are done before the lock so that the
  // critical section holds only table work.
  const std::uint64_t now = clock_();
  NewPairSession fresh = pair_rules::new_session(config_, std::move(params), now);

  std::lock_guard lock(mutex_);
  // Purging comes before counting; otherwise expired sessions would still fill max_sessions.
  remove_expired(now);
  PairSessionCounts counts{.held = table_.size()};
  for (const auto& [id, stored] : table_) {
    // This scans the whole table under the lock, so its cost grows with the sessions held, not
    // with those of the one vault.
    if (pair_rules::counts_for_vault(stored, fresh.session.vault_id, now)) ++counts.live_for_vault;
  }
  // Admission is settled before the insert, so a refused session is never stored.
  if (auto admitted = pair_rules::admit(config_, counts); !admitted) return admitted.error();
  // A repeated random id is practically impossible; if it happens the new
  // session replaces the old one.
  table_.insert_or_assign(fresh.session_id, std::move(fresh.session));
  return std::move(fresh.created);
}

// The text-token forms hash before taking the lock.

PairResult<PairJoinInfo> PairSessionMachine::get_join_info(const boost::uuids::uuid& session_id,
                                                           std::string_view join_token) {
  // The hashed argument selects the PairTokenHash overload, so this is not recursion.
  return get_join_info(session_id, PairTokenHash::of(join_token));
}

PairResult<void> PairSessionMachine::submit_client_auth(const boost::uuids::uuid& session_id,
                                                        std::string_view join_token, PairClientAuthPayload payload) {
  return submit_client_auth(session_id, PairTokenHash::of(join_token), std::move(payload));
}

PairResult<PairClientAuthStatus> PairSessionMachine::poll_client_auth(const boost::uuids::uuid& session_id,
                                                                      std::string_view host_token) {
  return poll_client_auth(session_id, PairTokenHash::of(host_token));
}

PairResult<PairRole> PairSessionMachine::submit_confirmation(const boost::uuids::uuid& session_id,
                                                             std::string_view token, SasDecision decision) {
  return submit_confirmation(session_id, PairTokenHash::of(token), decision);
}

PairResult<void> PairSessionMachine::upload_bundle(const boost::uuids::uuid& session_id, std::string_view host_token,
                                                   std::string bundle_b64) {
  return upload_bundle(session_id, PairTokenHash::of(host_token), std::move(bundle_b64));
}

PairResult<PairBundleStatus> PairSessionMachine::consume_bundle(const boost::uuids::uuid& session_id,
                                                                std::string_view join_token) {
  return consume_bundle(session_id, PairTokenHash::of(join_token));
}

PairResult<PairBundleStatus> PairSessionMachine::peek_bundle(const boost::uuids::uuid& session_id,
                                                             std::string_view join_token) const {
  return peek_bundle(session_id, PairTokenHash::of(join_token));
}

PairResult<PairJoinInfo> PairSessionMachine::get_join_info(const boost::uuids::uuid& session_id,
                                                           const PairTokenHash& join_token) {
  std::lock_guard lock(mutex_);
  // The method is not const although its rule sees a const session: apply may still remove an
  // expired one.
  return apply(session_id, [&](const StoredSession* s, std::uint64_t now) {
    return pair_rules::get_join_info(s, join_token, now);
  });
}

PairResult<void> PairSessionMachine::submit_client_auth(const boost::uuids::uuid& session_id,
                                                        const PairTokenHash& join_token,
                                                        PairClientAuthPayload payload) {
  std::lock_guard lock(mutex_);
  // The lambda moves from the captured payload, which is sound because apply calls the rule
  // exactly once.
  return apply(session_id, [&](StoredSession* s, std::uint64_t now) {
    return pair_rules::submit_client_auth(s, join_token, std::move(payload), now);
  });
}

PairResult<PairClientAuthStatus> PairSessionMachine::poll_client_auth(const boost::uuids::uuid& session_id,
                                                                      const PairTokenHash& host_token) {
  std::lock_guard lock(mutex_);
  return apply(session_id, [&](const StoredSession* s, std::uint64_t now) {
    return pair_rules::poll_client_auth(s, host_token, now);
  });
}

PairResult<PairRole> PairSessionMachine::submit_confirmation(const boost::uuids::uuid& session_id,
                                                             const PairTokenHash& token, SasDecision decision) {
  std::lock_guard lock(mutex_);
  return apply(session_id, [&](StoredSession* s, std::uint64_t now) {
    return pair_rules::submit_confirmation(s, token, decision, now);
  });
}

PairResult<void> PairSessionMachine::upload_bundle(const boost::uuids::uuid& session_id,
                                                   const PairTokenHash& host_token, std::string bundle_b64) {
  std::lock_guard lock(mutex_);
  return apply(session_id, [&](StoredSession* s, std::uint64_t now) {
    return pair_rules::upload_bundle(s, host_token, std::move(bundle_b64), now);
  });
}

PairResult<PairBundleStatus> PairSessionMachine::consume_bundle(const boost::uuids::uuid& session_id,
                                                                const PairTokenHash& join_token) {
  // Holding the lock over both the check and the hand-over means that of two simultaneous
  // collectors only one can get Ready.
  std::lock_guard lock(mutex_);
  return apply(session_id,
               [&](StoredSession* s, std::uint64_t now) { return pair_rules::consume_bundle(s, join_token, now); });
}

PairResult<PairBundleStatus> PairSessionMachine::peek_bundle(const boost::uuids::uuid& session_id,
                                                             const PairTokenHash& join_token) const {
  std::lock_guard lock(mutex_);
  // apply is bypassed because it may erase; here the entry is only read, which also lets the
  // method be const.
  auto it = table_.find(session_id);
  return pair_rules::peek_bundle(it == table_.end() ? nullptr : &it->second, join_token, clock_());
}

void PairSessionMachine::purge_expired() {
  // With a clock that does not run backwards, a reading made old by waiting for the lock can only
  // leave a session for the next purge, not remove one early.
  const std::uint64_t now = clock_();
  std::lock_guard lock(mutex_);
  remove_expired(now);
}

std::size_t PairSessionMachine::session_count() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

void PairSessionMachine::remove_expired(std::uint64_t now) {
  // A session at its exact expiry instant still holds its place: one expiring at 300'000 stays at
  // 300'000 and goes at 300'001.
  std::erase_if(table_, [now](const auto& entry) { return !pair_rules::holds_a_place(entry.second, now); });
}

}  // namespace tarnwick::core
