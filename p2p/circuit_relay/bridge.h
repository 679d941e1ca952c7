// Joins the two legs of a relayed circuit and copies bytes both ways.
//
// The circuit ends cleanly when both directions have reached end of stream
// (each FIN is passed on to the other leg). It is torn down, both legs reset,
// when either leg is reset, when max_duration has passed since the start, or
// when the bytes relayed in both directions together would exceed max_bytes
// (bytes up to the limit are delivered first; 0 disables the check). Reading
// a leg only as fast as the other leg accepts keeps the buffering bounded by
// the Yamux windows. Each piece written, and each FIN passed on, carries a
// Yamux Ping, so the destination acknowledges it at once and what follows
// is not held back by Nagle's algorithm until its delayed ACK (a reset
// carries one too, see Stream::reset).
#pragma once

#include <cstdint>
#include <memory>

#include "p2p/relay_observer.h"
#include "p2p/swarm/connection.h"

namespace tarnwick::p2p {

struct BridgeResult {
  CircuitEnd end;
  std::uint64_t relayed_bytes;  // both directions together
};

asio::awaitable<BridgeResult> bridge_streams(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b,
                                             std::chrono::seconds max_duration, std::uint64_t max_bytes);

}  // namespace tarnwick::p2p
