// The client side of Circuit Relay v2, for peers that use a relay (tests, and
// tools that exercise a relay): reserving a slot, asking for a circuit, and
// accepting one on the stop protocol.
#pragma once

#include <memory>
#include <optional>

#include "p2p/circuit_relay/messages.h"
#include "p2p/swarm/connection.h"

namespace tarnwick::p2p {

// Sends RESERVE on a new hop stream; the relay's answer, or nullopt when the
// exchange itself failed.
asio::awaitable<std::optional<HopMessage>> request_reservation(std::shared_ptr<Connection> relay, SteadyTime deadline);

struct CircuitRequest {
  std::optional<HopMessage> answer;
  std::shared_ptr<Stream> stream;  // the relayed stream when the answer is OK
};
// Sends CONNECT for destination on a new hop stream.
asio::awaitable<CircuitRequest> request_circuit(std::shared_ptr<Connection> relay, const PeerId& destination,
                                                SteadyTime deadline);

// Serves an inbound stop stream: reads CONNECT and answers with status. The
// request, when it was a well-formed CONNECT (the stream then carries the
// circuit if status is OK).
asio::awaitable<std::optional<StopMessage>> accept_stop(Stream& stream, RelayStatus status, SteadyTime deadline);

}  // namespace tarnwick::p2p
