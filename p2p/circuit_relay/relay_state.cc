/*
 * Decides admission from two maps, connections with their optional reservation and running
 * circuits, plus four rate limiters. Both request paths check the counts first and spend tokens
 * afterwards, so a request refused on a count costs no tokens. Counts are found by scanning the
 * maps, which leaves no separate totals to keep in step. Circuits refer to peers and not to
 * connections, so each admitted circuit stays counted until close_circuit is called with its id.
 */
#include "p2p/circuit_relay/relay_state.h"

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

namespace {
std::string peer_key(const PeerId& peer) { return std::string(as_text(peer.bytes())); }
}  // namespace

RelayState::RelayState(RelayLimits limits)
    : limits_(limits),
      reserve_peer_(limits.reservation_rate_per_peer),
      reserve_ip_(limits.reservation_rate_per_ip),
      circuit_peer_(limits.circuit_rate_per_peer),
      circuit_ip_(limits.circuit_rate_per_ip) {}

// Adding an id that is already present replaces its entry and drops any reservation it held.
void RelayState::add_connection(ConnectionId id, PeerId peer, std::optional<std::string> ip) {
  connections_.insert_or_assign(id, Connection{std::move(peer), std::move(ip), std::nullopt});
}

void RelayState::remove_connection(ConnectionId id) { connections_.erase(id); }

std::size_t RelayState::reservations_of(const PeerId& peer) const {
  std::size_t n = 0;
  for (const auto& [id, c] : connections_)
    if (c.reserved_until && c.peer == peer) ++n;
  return n;
}

std::size_t RelayState::reservation_count() const {
  std::size_t n = 0;
  for (const auto& [id, c] : connections_)
    if (c.reserved_until) ++n;
  return n;
}

std::size_t RelayState::circuits_of(const PeerId& peer) const {
  std::size_t n = 0;
  for (const auto& [id, c] : circuits_)
    if (c.source == peer || c.destination == peer) ++n;
  return n;
}

RelayState::ReservationDecision RelayState::reserve(ConnectionId id, TimePoint now) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return {RelayStatus::ResourceLimitExceeded};
  Connection& c = it->second;
  // An expired reservation not yet reaped does not count as held.
  if (c.reserved_until && *c.reserved_until <= now) c.reserved_until.reset();
  // A renewal adds nothing to the counts, so it skips them: with 128 of 128 reservations held,
  // each holder can still renew.
  const bool renewed = c.reserved_until.has_value();
  if (!renewed) {
    if (reservations_of(c.peer) >= limits_.max_reservations_per_peer) return {RelayStatus::ResourceLimitExceeded};
    if (reservation_count() >= limits_.max_reservations) return {RelayStatus::ResourceLimitExceeded};
  }
  // A renewal refused by either limiter leaves the old expiry in place.
  if (!reserve_peer_.try_acquire(peer_key(c.peer), now)) return {RelayStatus::ResourceLimitExceeded};
  if (c.ip && !reserve_ip_.try_acquire(*c.ip, now)) return {RelayStatus::ResourceLimitExceeded};
  // Counted from now, not added to the old expiry: renewing a 3600 s reservation after 600 s ends
  // it 4200 s after the first request.
  c.reserved_until = now + limits_.reservation_duration;
  return {RelayStatus::Ok, renewed};
}

bool RelayState::has_reservation(ConnectionId id) const {
  auto it = connections_.find(id);
  return it != connections_.end() && it->second.reserved_until.has_value();
}

std::optional<RelayState::TimePoint> RelayState::next_expiry() const {
  std::optional<TimePoint> next;
  for (const auto& [id, c] : connections_)
    if (c.reserved_until && (!next || *c.reserved_until < *next)) next = c.reserved_until;
  return next;
}

std::vector<std::pair<ConnectionId, PeerId>> RelayState::expire_reservations(TimePoint now) {
  std::vector<std::pair<ConnectionId, PeerId>> ended;
  for (auto& [id, c] : connections_) {
    // Includes the exact moment of expiry, so a caller that wakes right at next_expiry clears the
    // entry instead of finding the same deadline again.
    if (c.reserved_until && *c.reserved_until <= now) {
      c.reserved_until.reset();
      ended.emplace_back(id, c.peer);
    }
  }
  return ended;
}

RelayState::CircuitDecision RelayState::open_circuit(ConnectionId source, const PeerId& destination, TimePoint now) {
  auto src = connections_.find(source);
  if (src == connections_.end()) return {RelayStatus::ResourceLimitExceeded};
  const Connection& s = src->second;
  // Roles are added together: with a limit of 4, a peer that is source of three circuits and
  // destination of one is refused a fifth.
  if (circuits_of(s.peer) >= limits_.max_circuits_per_peer || circuits_of(destination) >= limits_.max_circuits_per_peer)
    return {RelayStatus::ResourceLimitExceeded};
  if (circuits_.size() >= limits_.max_circuits) return {RelayStatus::ResourceLimitExceeded};
  // Spent before the destination is looked up, so requests that end in NoReservation also use up
  // the source's allowance.
  if (!circuit_peer_.try_acquire(peer_key(s.peer), now)) return {RelayStatus::ResourceLimitExceeded};
  if (s.ip && !circuit_ip_.try_acquire(*s.ip, now)) return {RelayStatus::ResourceLimitExceeded};

  // The destination's freshest live reservation.
  std::optional<ConnectionId> dst_conn;
  TimePoint best{};
  for (const auto& [id, c] : connections_) {
    // Expired entries that expire_reservations has not yet cleared are passed over. best means
    // nothing until dst_conn is set, hence the test on dst_conn first.
    if (c.peer == destination && c.reserved_until && *c.reserved_until > now &&
        (!dst_conn || *c.reserved_until > best)) {
      dst_conn = id;
      best = *c.reserved_until;
    }
  }
  if (!dst_conn) return {RelayStatus::NoReservation};
  // Ids start at 1, so the default 0 in a refusal does not name a circuit.
  const CircuitId id = next_circuit_++;
  circuits_.emplace(id, Circuit{s.peer, destination});
  return {RelayStatus::Ok, id, *dst_conn};
}

// Erasing an id that is not in the map does nothing.
void RelayState::close_circuit(CircuitId id) { circuits_.erase(id); }

}  // namespace tarnwick::p2p
