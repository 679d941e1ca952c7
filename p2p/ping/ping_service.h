// Ping ("/ipfs/ping/1.0.0"): the opener writes 32 random bytes, the other side
// echoes them, on the same stream as often as the opener likes.
//
// The node answers every ping stream and pings each connection itself: once
// when it is established and then every interval, on one stream, giving up on
// an answer after timeout. Failures only end that stream (a new one is tried
// next time); ping never closes a connection, and ping streams never keep one
// open.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "p2p/swarm/connection.h"

namespace tarnwick::p2p {

inline constexpr std::string_view PING_PROTOCOL_ID = "/ipfs/ping/1.0.0";
inline constexpr std::size_t PING_PAYLOAD_BYTES = 32;

struct PingConfig {
  std::chrono::seconds interval{15};
  std::chrono::seconds timeout{20};
};

// Echoes 32-byte pings until the opener closes or resets the stream.
asio::awaitable<void> serve_ping(std::shared_ptr<Stream> stream);

// Pings the connection's peer now and every interval until the connection
// closes or the peer turns out not to speak ping.
void keep_pinging(const std::shared_ptr<Connection>& connection, PingConfig config);

// One ping on a new stream; the round-trip time, or nullopt on failure.
asio::awaitable<std::optional<SteadyClock::duration>> ping_once(std::shared_ptr<Connection> connection,
                                                                std::chrono::seconds timeout);

}  // namespace tarnwick::p2p
