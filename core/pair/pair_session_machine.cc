#include "core/pair/pair_session_machine.h"

#include "core/pair/pair_secrets.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace tarnwick::core {
namespace {

std::uint64_t effective_lifetime_ms(const PairMachineConfig& config, std::uint64_t requested) {
  // The order matters when the limits are odd (a floor above the maximum):
  // the minimum is applied last and wins.
  std::uint64_t lifetime = std::max(requested, config.ttl_floor_ms);
  lifetime = std::min(lifetime, config.max_ttl_ms);
  return std::max(lifetime, config.min_ttl_ms);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

PairSessionMachine::PairSessionMachine(PairMachineConfig config, PairClock clock)
    : config_(config), clock_(clock ? std::move(clock) : PairClock(system_now_ms)) {}

PairResult<PairSessionCreated> PairSessionMachine::create_session(PairSessionCreateParams params) {
  // Time and randomness are taken before the lock so that the critical
  // section holds only table work.
  const std::uint64_t now = clock_();
  const std::uint64_t expires_at_ms = saturating_add(now, effective_lifetime_ms(config_, params.ttl_ms));
  const boost::uuids::uuid session_id = random_uuid_v4();
  std::string host_token = random_pair_token();
  std::string join_token = random_pair_token();

  StoredSession session;
  session.host_token = PairToken(host_token);
  session.join_token = PairToken(join_token);
  session.host_spake_msg_b64 = std::move(params.host_spake_msg_b64);
  session.challenge_b64 = std::move(params.challenge_b64);
  session.vault_id = params.vault_id;
  session.host_device_id = params.host_device_id;
  session.expires_at_ms = expires_at_ms;

  std::lock_guard lock(mutex_);
  remove_expired(now);
  // The total limit is checked first: when the table is full the caller
  // learns that, whatever its vault.
  if (table_.size() >= config_.max_sessions) {
    return PairError::capacity_exceeded(
        "pair session capacity reached (max=" + std::to_string(config_.max_sessions) + "); retry later");
  }
  std::uint64_t active_for_vault = 0;
  for (const auto& [id, stored] : table_) {
    // Rejected sessions still count: otherwise a host could cycle
    // create/reject without bound.
    if (stored.vault_id == params.vault_id && !stored.consumed() && stored.expires_at_ms >= now) {
      ++active_for_vault;
    }
  }
  if (active_for_vault >= config_.max_active_sessions_per_vault) {
    return PairError::capacity_exceeded(
        "too many active pair sessions for vault (max=" + std::to_string(config_.max_active_sessions_per_vault) + ")");
  }
  // A repeated random id is practically impossible; if it happens the new
  // session replaces the old one. Erase first so the old tokens are wiped.
  table_.erase(session_id);
  table_.emplace(session_id, std::move(session));
  return PairSessionCreated{
      .session_id = session_id,
      .host_token = std::move(host_token),
      .join_token = std::move(join_token),
      .expires_at_ms = expires_at_ms,
  };
}

PairResult<PairJoinInfo> PairSessionMachine::get_join_info(const boost::uuids::uuid& session_id,
                                                           std::string_view join_token) {
  std::lock_guard lock(mutex_);
  auto live = find_live(session_id);
  if (!live) return live.error();
  const StoredSession& s = *live->session;
  if (!s.join_token.matches(join_token)) return PairError::unauthorized();
  if (s.consumed()) return PairError::already_consumed();
  if (s.rejected()) return PairError::rejected();
  return PairJoinInfo{
      .vault_id = s.vault_id,
      .host_device_id = s.host_device_id,
      .host_spake_msg_b64 = s.host_spake_msg_b64,
      .challenge_b64 = s.challenge_b64,
      .expires_at_ms = s.expires_at_ms,
  };
}

PairResult<void> PairSessionMachine::submit_client_auth(const boost::uuids::uuid& session_id,
                                                        std::string_view join_token, PairClientAuthPayload payload) {
  std::lock_guard lock(mutex_);
  auto live = find_live(session_id);
  if (!live) return live.error();
  StoredSession& s = *live->session;
  if (!s.join_token.matches(join_token)) return PairError::unauthorized();
  if (s.consumed()) return PairError::already_consumed();
  if (s.rejected()) return PairError::rejected();
  if (s.client_auth) return PairError::client_auth_already_submitted();
  s.client_auth = std::move(payload);
  // Confirmations given before the client auth existed did not confirm this
  // client auth, so they do not count.
  s.host_confirmed_at_ms.reset();
  s.join_confirmed_at_ms.reset();
  s.bundle_b64.reset();
  return {};
}

PairResult<PairClientAuthStatus> PairSessionMachine::poll_client_auth(const boost::uuids::uuid& session_id,
                                                                      std::string_view host_token) {
  std::lock_guard lock(mutex_);
  auto live = find_live(session_id);
  if (!live) return live.error();
  const StoredSession& s = *live->session;
  if (!s.host_token.matches(host_token)) return PairError::unauthorized();
  // No consumed/rejected refusal: this is how the host learns of a rejection.
  return PairClientAuthStatus{
      .client_auth = s.client_auth,
      .host_confirmed = s.host_confirmed_at_ms.has_value(),
      .join_confirmed = s.join_confirmed_at_ms.has_value(),
      .rejected = s.rejected(),
  };
}

PairResult<PairRole> PairSessionMachine::submit_confirmation(const boost::uuids::uuid& session_id,
                                                            std::string_view token, SasDecision decision) {
  std::lock_guard lock(mutex_);
  auto live = find_live(session_id);
  if (!live) return live.error();
  StoredSession& s = *live->session;
  // Final states are reported before the token is looked at.
  if (s.consumed()) return PairError::already_consumed();
  if (s.rejected()) return PairError::rejected();
  PairRole role;
  if (s.host_token.matches(token)) {
    role = PairRole::Host;
  } else if (s.join_token.matches(token)) {
    role = PairRole::Joiner;
  } else {
    return PairError::unauthorized();
  }
  if (decision == SasDecision::Accept) {
    (role == PairRole::Host ? s.host_confirmed_at_ms : s.join_confirmed_at_ms) = live->now;
  } else {
    s.rejected_at_ms = live->now;
    s.client_auth.reset();
    s.bundle_b64.reset();
  }
  return role;
}

PairResult<void> PairSessionMachine::upload_bundle(const boost::uuids::uuid& session_id,
                                                   std::string_view host_token, std::string bundle_b64) {
  std::lock_guard lock(mutex_);
  auto live = find_live(session_id);
  if (!live) return live.error();
  StoredSession& s = *live->session;
  if (!s.host_token.matches(host_token)) return PairError::unauthorized();
  if (s.consumed()) return PairError::already_consumed();
  if (s.rejected()) return PairError::rejected();
  if (s.bundle_b64) return PairError::bundle_already_uploaded();
  if (!s.client_auth) return PairError::client_auth_not_submitted();
  if (!s.host_confirmed_at_ms || !s.join_confirmed_at_ms) return PairError::confirmation_pending();
  s.bundle_b64 = std::move(bundle_b64);
  return {};
}

PairResult<PairBundleStatus> PairSessionMachine::consume_bundle(const boost::uuids::uuid& session_id,
                                                               std::string_view join_token) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(session_id);
  if (it == table_.end()) return PairBundleStatus::expired();
  const std::uint64_t now = clock_();
  StoredSession& s = it->second;
  if (s.expired_at(now)) {
    table_.erase(it);
    return PairBundleStatus::expired();
  }
  if (!s.join_token.matches(join_token)) return PairError::unauthorized();
  if (s.rejected()) return PairBundleStatus::rejected();
  if (s.consumed()) return PairBundleStatus::consumed();
  if (!s.bundle_b64) return PairBundleStatus::waiting();
  std::string bundle = std::move(*s.bundle_b64);
  s.bundle_b64.reset();
  s.consumed_at_ms = now;
  return PairBundleStatus::ready(std::move(bundle));
}

PairResult<PairBundleStatus> PairSessionMachine::peek_bundle(const boost::uuids::uuid& session_id,
                                                            std::string_view join_token) const {
  // Mirrors consume_bundle step by step; keep the two in the same order.
  std::lock_guard lock(mutex_);
  auto it = table_.find(session_id);
  if (it == table_.end()) return PairBundleStatus::expired();
  const std::uint64_t now = clock_();
  const StoredSession& s = it->second;
  if (s.expired_at(now)) return PairBundleStatus::expired();
  if (!s.join_token.matches(join_token)) return PairError::unauthorized();
  if (s.rejected()) return PairBundleStatus::rejected();
  if (s.consumed()) return PairBundleStatus::consumed();
  if (!s.bundle_b64) return PairBundleStatus::waiting();
  return PairBundleStatus::ready(*s.bundle_b64);
}

void PairSessionMachine::purge_expired() {
  const std::uint64_t now = clock_();
  std::lock_guard lock(mutex_);
  remove_expired(now);
}

std::size_t PairSessionMachine::session_count() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

PairResult<PairSessionMachine::Live> PairSessionMachine::find_live(const boost::uuids::uuid& session_id) {
  auto it = table_.find(session_id);
  if (it == table_.end()) return PairError::not_found();
  const std::uint64_t now = clock_();
  if (it->second.expired_at(now)) {
    table_.erase(it);
    return PairError::expired();
  }
  return Live{&it->second, now};
}

void PairSessionMachine::remove_expired(std::uint64_t now) {
  std::erase_if(table_, [now](const auto& entry) { return entry.second.expired_at(now); });
}

}  // namespace tarnwick::core
