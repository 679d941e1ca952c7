// Admission for the Circuit Relay v2 hop service, without I/O: which peers
// hold reservations, which circuits run, and whether a new request fits the
// limits. The caller passes the time and acts on the answers.
//
// A reservation belongs to the connection it was made on: it ends when its
// lifetime runs out or that connection closes, and a second RESERVE on the same
// connection renews it. The limits hold exactly: a peer with
// max_reservations_per_peer live reservations is refused another (renewals
// excepted), and a peer taking part in max_circuits_per_peer circuits, as
// source or destination, is refused another. Requests within the counts
// still spend rate-limiter tokens, per peer first and then per IP address.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "p2p/circuit_relay/messages.h"
#include "p2p/circuit_relay/rate_limiter.h"
#include "p2p/identity/peer_id.h"

namespace tarnwick::p2p {

using ConnectionId = std::uint64_t;

struct RelayLimits {
  std::size_t max_reservations = 128;
  std::size_t max_reservations_per_peer = 4;
  std::chrono::seconds reservation_duration{3600};
  std::size_t max_circuits = 16;
  std::size_t max_circuits_per_peer = 4;
  std::chrono::seconds max_circuit_duration{120};
  std::uint64_t max_circuit_bytes = 131072;
  RateLimit reservation_rate_per_peer{30, std::chrono::seconds(120)};
  RateLimit reservation_rate_per_ip{60, std::chrono::seconds(60)};
  RateLimit circuit_rate_per_peer{30, std::chrono::seconds(120)};
  RateLimit circuit_rate_per_ip{60, std::chrono::seconds(60)};
};

class RelayState {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using CircuitId = std::uint64_t;

  explicit RelayState(RelayLimits limits);

  const RelayLimits& limits() const { return limits_; }

  // ip is the remote IP address in text form, when the transport has one.
  void add_connection(ConnectionId id, PeerId peer, std::optional<std::string> ip);
  // Drops the connection's reservation; circuits are the caller's to end.
  void remove_connection(ConnectionId id);

  struct ReservationDecision {
    RelayStatus status;  // Ok or ResourceLimitExceeded
    bool renewed = false;
  };
  ReservationDecision reserve(ConnectionId id, TimePoint now);
  bool has_reservation(ConnectionId id) const;
  // When the next reservation runs out, if any is held.
  std::optional<TimePoint> next_expiry() const;
  // Ends the reservations whose time has come; returns their connections and peers.
  std::vector<std::pair<ConnectionId, PeerId>> expire_reservations(TimePoint now);
  std::size_t reservation_count() const;

  struct CircuitDecision {
    RelayStatus status;  // Ok, ResourceLimitExceeded or NoReservation
    CircuitId circuit = 0;
    ConnectionId destination = 0;  // the connection holding the destination's reservation
  };
  CircuitDecision open_circuit(ConnectionId source, const PeerId& destination, TimePoint now);
  void close_circuit(CircuitId id);
  std::size_t circuit_count() const { return circuits_.size(); }

 private:
  struct Connection {
    PeerId peer;
    std::optional<std::string> ip;
    std::optional<TimePoint> reserved_until;
  };
  struct Circuit {
    PeerId source;
    PeerId destination;
  };
  std::size_t reservations_of(const PeerId& peer) const;
  std::size_t circuits_of(const PeerId& peer) const;

  RelayLimits limits_;
  std::map<ConnectionId, Connection> connections_;
  std::map<CircuitId, Circuit> circuits_;
  CircuitId next_circuit_ = 1;
  RateLimiter reserve_peer_;
  RateLimiter reserve_ip_;
  RateLimiter circuit_peer_;
  RateLimiter circuit_ip_;
};

}  // namespace tarnwick::p2p
