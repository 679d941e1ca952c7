// Sends one datagram from a chosen local address: on a wildcard socket the
// kernel would pick the source by route, which on a host with several
// addresses need not be the one the peer wrote to, and a QUIC peer drops
// answers from any other.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

// Non-blocking: a full send buffer drops the datagram, as the network may.
// `from` with an unspecified address lets the kernel choose.
void send_datagram(boost::asio::ip::udp::socket& socket, ByteView datagram, const boost::asio::ip::udp::endpoint& to,
                   const boost::asio::ip::udp::endpoint& from);

}  // namespace tarnwick::p2p
