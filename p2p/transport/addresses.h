// The node's own addresses in multiaddr form: where it listens, and what it
// tells peers (announce addresses).
//
// A listen address is "/ip4/<address>/tcp/<port>" or
// "/ip6/<address>/tcp/<port>", followed by nothing (TCP), "/ws" (WebSocket)
// or "/tls/ws", also written "/wss" (WebSocket over TLS); or
// "/ip4|ip6/<address>/udp/<port>/quic-v1" (QUIC). An announce address
// has the same shapes, with "/dns/<name>", "/dns4/<name>" or "/dns6/<name>"
// also allowed in place of the IP: a public address, a DNS name, or a proxy
// in front of the node; it is handed out as written. Neither carries /p2p:
// the node appends its own PeerId where one belongs. Parse errors are texts
// for a usage message ("..." below).
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

#include "p2p/multiaddr/multiaddr.h"
#include "p2p/swarm/async.h"
#include "p2p/transport/transport.h"

namespace tarnwick::p2p {

struct ListenAddress {
  tcp::endpoint endpoint;  // address and port (a UDP port for QUIC)
  Transport transport = Transport::Tcp;
};

boost::system::result<ListenAddress, std::string> parse_listen_address(std::string_view text);
boost::system::result<Multiaddr, std::string> parse_announce_address(std::string_view text);

// The address a peer is counted under: IPv4-mapped IPv6 as IPv4.
asio::ip::address canonical_address(const asio::ip::address& address);
// "/ip4/a.b.c.d/tcp/p" (IPv4-mapped IPv6 addresses as /ip4).
Multiaddr tcp_multiaddr(const tcp::endpoint& endpoint);
// The same with the transport's suffix: "/ws", or "/tls/ws" for WebSocket
// over TLS; QUIC: "/ip4/a.b.c.d/udp/p/quic-v1".
Multiaddr transport_multiaddr(const tcp::endpoint& endpoint, Transport transport);

}  // namespace tarnwick::p2p
