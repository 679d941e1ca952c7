/*
 * Exercises RelayState with literal time points, so a lifetime of an hour runs instantly. Tests of
 * the counts use counts_only to keep the limiters from refusing first, while the rate tests stay
 * within the counts so that the limiters do the refusing. Circuit-count tests start from
 * CircuitSetup, whose peers hold live reservations from T0.
 */
#include "p2p/circuit_relay/relay_state.h"

#include <gtest/gtest.h>

#include "p2p/identity/keys.h"

namespace tarnwick::p2p {
namespace {

using namespace std::chrono_literals;
using TimePoint = RelayState::TimePoint;

PeerId new_peer() { return PeerId::from_public_key(Ed25519KeyPair::generate().public_key_proto()); }

// Rate limits out of the way, for tests about the counts.
RelayLimits counts_only() {
  // The count limits keep their defaults; 100000 tokens far exceed the requests made by a test
  // using this.
  RelayLimits l;
  l.reservation_rate_per_peer = l.reservation_rate_per_ip = {100000, 1s};
  l.circuit_rate_per_peer = l.circuit_rate_per_ip = {100000, 1s};
  return l;
}

const TimePoint T0 = TimePoint{} + 1000s;

TEST(RelayState, DefaultsAreThePublishedLimits) {
  const RelayLimits l;
  EXPECT_EQ(l.max_reservations, 128u);
  EXPECT_EQ(l.max_reservations_per_peer, 4u);
  EXPECT_EQ(l.reservation_duration, 3600s);
  EXPECT_EQ(l.max_circuits, 16u);
  EXPECT_EQ(l.max_circuits_per_peer, 4u);
  EXPECT_EQ(l.max_circuit_duration, 120s);
  EXPECT_EQ(l.max_circuit_bytes, 131072u);
  EXPECT_EQ(l.reservation_rate_per_peer.burst, 30u);
  EXPECT_EQ(l.reservation_rate_per_peer.interval, 120s);
  EXPECT_EQ(l.reservation_rate_per_ip.burst, 60u);
  EXPECT_EQ(l.reservation_rate_per_ip.interval, 60s);
  EXPECT_EQ(l.circuit_rate_per_peer.burst, 30u);
  EXPECT_EQ(l.circuit_rate_per_ip.burst, 60u);
}

TEST(RelayState, APeerHoldingFourReservationsIsDeniedAFifth) {
  RelayState s(counts_only());
  const PeerId p = new_peer();
  for (ConnectionId c = 1; c <= 5; ++c) s.add_connection(c, p, "10.0.0.1");
  for (ConnectionId c = 1; c <= 4; ++c) {
    const auto d = s.reserve(c, T0);
    EXPECT_EQ(d.status, RelayStatus::Ok);
    EXPECT_FALSE(d.renewed);
  }
  // Connection 5 would add to the count and finds 4 held, so 4 >= 4 refuses it; connection 2 below
  // already holds one and skips that check.
  EXPECT_EQ(s.reserve(5, T0).status, RelayStatus::ResourceLimitExceeded);
  const auto renewal = s.reserve(2, T0 + 10s);
  EXPECT_EQ(renewal.status, RelayStatus::Ok) << "renewing one of the four";
  EXPECT_TRUE(renewal.renewed);
  s.remove_connection(1);
  EXPECT_EQ(s.reserve(5, T0 + 20s).status, RelayStatus::Ok) << "a slot freed by a closed connection";
}

TEST(RelayState, AtMost128ReservationsAtOnce) {
  RelayState s(counts_only());
  // One peer per connection keeps the per-peer limit of 4 out of the way, leaving the total of 128
  // to refuse.
  for (ConnectionId c = 1; c <= 129; ++c) s.add_connection(c, new_peer(), std::nullopt);
  for (ConnectionId c = 1; c <= 128; ++c) ASSERT_EQ(s.reserve(c, T0).status, RelayStatus::Ok);
  EXPECT_EQ(s.reserve(129, T0).status, RelayStatus::ResourceLimitExceeded);
  EXPECT_EQ(s.reserve(7, T0).status, RelayStatus::Ok) << "a renewal does not add to the count";
  EXPECT_EQ(s.reservation_count(), 128u);
}

TEST(RelayState, ReservationsRunOutAfterTheirLifetime) {
  RelayState s(counts_only());
  const PeerId p = new_peer();
  s.add_connection(1, p, std::nullopt);
  ASSERT_EQ(s.reserve(1, T0).status, RelayStatus::Ok);
  EXPECT_EQ(s.next_expiry(), T0 + 3600s);
  EXPECT_TRUE(s.expire_reservations(T0 + 3599s).empty());
  ASSERT_EQ(s.reserve(1, T0 + 1800s).status, RelayStatus::Ok);
  EXPECT_EQ(s.next_expiry(), T0 + 1800s + 3600s) << "a renewal restarts the lifetime";
  // Exactly the renewed expiry, 1800 + 3600 = 5400s: a reservation ends at that moment, not after
  // it.
  const auto ended = s.expire_reservations(T0 + 5400s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].first, 1u);
  EXPECT_EQ(ended[0].second, p);
  EXPECT_FALSE(s.has_reservation(1));
  EXPECT_FALSE(s.next_expiry());
  // The connection outlives its reservation and may reserve again; with nothing left to extend,
  // this is a new reservation, not a renewal.
  const auto again = s.reserve(1, T0 + 6000s);
  EXPECT_EQ(again.status, RelayStatus::Ok);
  EXPECT_FALSE(again.renewed);
}

struct CircuitSetup {
  RelayState state{counts_only()};
  std::vector<PeerId> peers;
  // Connection i+1 belongs to peers[i]; every peer holds a reservation.
  explicit CircuitSetup(int n) {
    for (int i = 0; i < n; ++i) {
      peers.push_back(new_peer());
      state.add_connection(static_cast<ConnectionId>(i + 1), peers.back(), "10.0.0." + std::to_string(i));
      EXPECT_EQ(state.reserve(static_cast<ConnectionId>(i + 1), T0).status, RelayStatus::Ok);
    }
  }
};

TEST(RelayState, CircuitsGoToTheReservedConnection) {
  CircuitSetup t(2);
  const PeerId stranger = new_peer();
  // The stranger has no connection, so the count checks pass and the search for a reservation
  // comes up empty.
  EXPECT_EQ(t.state.open_circuit(1, stranger, T0).status, RelayStatus::NoReservation);
  const auto d = t.state.open_circuit(1, t.peers[1], T0);
  EXPECT_EQ(d.status, RelayStatus::Ok);
  EXPECT_EQ(d.destination, 2u);
  EXPECT_EQ(t.state.circuit_count(), 1u);
  t.state.close_circuit(d.circuit);
  EXPECT_EQ(t.state.circuit_count(), 0u);
  t.state.remove_connection(2);
  EXPECT_EQ(t.state.open_circuit(1, t.peers[1], T0).status, RelayStatus::NoReservation)
      << "the reservation ended with its connection";
}

TEST(RelayState, APeerInFourCircuitsIsDeniedAFifth) {
  CircuitSetup t(7);
  // Connection 1 belongs to peers[0], which ends up in four circuits while peers[1] to peers[4]
  // are in one each.
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(t.state.open_circuit(1, t.peers[i], T0).status, RelayStatus::Ok);
  EXPECT_EQ(t.state.open_circuit(1, t.peers[5], T0).status, RelayStatus::ResourceLimitExceeded) << "as source";
  // Connection 6 is peers[5], in no circuit so far; the refusal comes from the count of the
  // destination, peers[0].
  EXPECT_EQ(t.state.open_circuit(6, t.peers[0], T0).status, RelayStatus::ResourceLimitExceeded) << "as destination";
  EXPECT_EQ(t.state.open_circuit(6, t.peers[5], T0).status, RelayStatus::Ok) << "other peers are unaffected";
}

TEST(RelayState, AtMost16CircuitsAtOnce) {
  CircuitSetup t(40);
  int opened = 0;
  // The pairs do not overlap: i = 0 joins peers[0] to peers[1] and i = 15 joins peers[30] to
  // peers[31], so no peer is in more than one circuit.
  for (int i = 0; i < 16; ++i) {
    const auto src = static_cast<ConnectionId>(2 * i + 1);
    if (t.state.open_circuit(src, t.peers[2 * i + 1], T0).status == RelayStatus::Ok) ++opened;
  }
  EXPECT_EQ(opened, 16);
  // Connection 33 is peers[32], and neither it nor peers[34] is in a circuit, so the total of 16
  // is what refuses.
  EXPECT_EQ(t.state.open_circuit(33, t.peers[34], T0).status, RelayStatus::ResourceLimitExceeded);
}

TEST(RelayState, ReservationRequestsAreRateLimitedPerPeerAndPerIp) {
  RelayLimits limits;  // the real rate limits
  {
    RelayState s(limits);
    s.add_connection(1, new_peer(), "192.0.2.1");
    // The first call reserves and the other 29 renew, each spending one of the peer's 30 tokens;
    // the IP bucket of 60 still has room.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(s.reserve(1, T0).status, RelayStatus::Ok) << i;
    EXPECT_EQ(s.reserve(1, T0).status, RelayStatus::ResourceLimitExceeded) << "renewals count too";
    EXPECT_EQ(s.reserve(1, T0 + 121s).status, RelayStatus::Ok);
  }
  {
    RelayState s(limits);
    // Distinct peers spend one peer token each, so the shared address runs out first, with 60
    // tokens for 61 requests. The 60 reservations also stay under the total of 128.
    for (ConnectionId c = 1; c <= 61; ++c) s.add_connection(c, new_peer(), "192.0.2.1");
    for (ConnectionId c = 1; c <= 60; ++c) ASSERT_EQ(s.reserve(c, T0).status, RelayStatus::Ok) << c;
    EXPECT_EQ(s.reserve(61, T0).status, RelayStatus::ResourceLimitExceeded) << "61st from one address";
    s.add_connection(62, new_peer(), "192.0.2.2");
    EXPECT_EQ(s.reserve(62, T0).status, RelayStatus::Ok);
  }
}

TEST(RelayState, CircuitRequestsAreRateLimitedBySource) {
  RelayLimits limits = counts_only();
  limits.circuit_rate_per_peer = {30, 120s};
  RelayState s(limits);
  const PeerId src = new_peer(), dst = new_peer();
  s.add_connection(1, src, "192.0.2.1");
  s.add_connection(2, dst, "192.0.2.2");
  ASSERT_EQ(s.reserve(2, T0).status, RelayStatus::Ok);
  for (int i = 0; i < 30; ++i) {
    const auto d = s.open_circuit(1, dst, T0);
    ASSERT_EQ(d.status, RelayStatus::Ok) << i;
    // Closing brings the circuit count back to zero, so the 31st request meets the rate limit and
    // not the count; a closed circuit gives no token back.
    s.close_circuit(d.circuit);
  }
  EXPECT_EQ(s.open_circuit(1, dst, T0).status, RelayStatus::ResourceLimitExceeded);
}

}  // namespace
}  // namespace tarnwick::p2p
