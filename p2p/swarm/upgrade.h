// Turning a fresh byte stream (TCP, or a WebSocket once upgraded) into a secured, multiplexed connection:
//
//   multistream-select "/noise" -> Noise XX handshake -> (inside Noise)
//   multistream-select "/yamux/1.0.0" -> Yamux session
//
// The accepting side is listener, Noise responder and Yamux server; the dialing
// side is initiator, Noise initiator and Yamux client. Any failure yields
// nullopt and the caller closes the socket; the caller also bounds the whole
// upgrade with its set-up timeout. Reads go through one 64 KiB buffer and each
// step's machine bounds what it keeps. The session's stream buffers are
// charged to budget (null: unbounded).
#pragma once

#include <memory>
#include <optional>

#include "p2p/noise/secure_channel.h"
#include "p2p/swarm/async.h"
#include "p2p/transport/byte_stream.h"
#include "p2p/yamux/session.h"

namespace tarnwick::p2p {

struct UpgradedConnection {
  NoiseTransport transport;
  YamuxSession session;
  PeerId remote_peer;
  Bytes remote_public_key;
  Bytes early_plaintext;  // Yamux bytes that arrived with the last negotiation message
};

asio::awaitable<std::optional<UpgradedConnection>> upgrade_inbound(ByteStream& stream,
                                                                   const NoiseCredentials& credentials,
                                                                   YamuxConfig yamux,
                                                                   std::shared_ptr<BufferBudget> budget);

asio::awaitable<std::optional<UpgradedConnection>> upgrade_outbound(ByteStream& stream,
                                                                    const NoiseCredentials& credentials,
                                                                    std::optional<PeerId> expected_peer,
                                                                    YamuxConfig yamux,
                                                                    std::shared_ptr<BufferBudget> budget);

// The same on a bare socket, for a peer that goes on speaking on it by hand.
asio::awaitable<std::optional<UpgradedConnection>> upgrade_outbound(tcp::socket& socket,
                                                                    const NoiseCredentials& credentials,
                                                                    std::optional<PeerId> expected_peer,
                                                                    YamuxConfig yamux,
                                                                    std::shared_ptr<BufferBudget> budget);

}  // namespace tarnwick::p2p
