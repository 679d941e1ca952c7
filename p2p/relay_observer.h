// What the relay node tells an observer (metrics) as it works: plain events,
// no peer identities. Called on the node's strand, once per event; each call
// must be cheap (a flood calls them at accept speed) and must not call back
// into the node. Without an observer the node counts nothing.
#pragma once

#include <cstdint>

#include "p2p/circuit_relay/messages.h"
#include "p2p/transport/transport.h"

namespace tarnwick::p2p {

// Why a relayed circuit ended.
enum class CircuitEnd {
  Closed,         // both directions reached end of stream
  Reset,          // a leg was reset or failed
  DurationLimit,  // max_circuit_duration passed
  DataLimit,      // max_circuit_bytes were relayed
};

class RelayObserver {
 public:
  virtual ~RelayObserver() = default;
  // An upgraded connection (Noise and Yamux done) opened or closed, on this
  // transport.
  virtual void connection_opened(Transport /*transport*/) {}
  virtual void connection_closed(Transport /*transport*/) {}
  // A RESERVE answered: Ok (renewed: the connection held one already) or the
  // refusal's status.
  virtual void reservation_answered(RelayStatus /*status*/, bool /*renewed*/) {}
  // A reservation ended (expired, or its connection closed).
  virtual void reservation_ended() {}
  // A CONNECT refused with this status (by the limits, or by the destination).
  virtual void circuit_refused(RelayStatus /*status*/) {}
  // A circuit was answered Ok and bridged; it ends once, with the bytes it
  // relayed in both directions together.
  virtual void circuit_opened() {}
  virtual void circuit_ended(CircuitEnd /*why*/, std::uint64_t /*relayed_bytes*/) {}
};

}  // namespace tarnwick::p2p
