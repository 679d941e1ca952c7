/*
 * Turns address text into an endpoint to bind or a multiaddr to announce, and endpoints back into
 * multiaddrs. Both parsers take the same path: parse, refuse any /p2p part, check the host, then
 * let transport_after_host judge the rest. They differ in the hosts they allow and in what they
 * return. In the other direction, transport_multiaddr builds on tcp_multiaddr, which first folds
 * IPv4-mapped addresses through canonical_address.
 */
#include "p2p/transport/addresses.h"

#include <algorithm>
#include <array>

namespace tarnwick::p2p {

namespace {

constexpr std::string_view SUFFIXES =
    "optionally followed by /ws, /tls/ws or /wss; or /udp/<port>/quic-v1 in place of /tcp/<port>";

// The transport named by the components after /tcp/<port>, if they name one.
std::optional<Transport> transport_of(std::span<const MultiaddrComponent> rest) {
  // The sizes are matched exactly, so leftover components are refused: /ws/ws has two, does not
  // start with /tls, and falls through to nullopt.
  if (rest.empty()) return Transport::Tcp;
  if (rest.size() == 1 && rest[0].protocol == Protocol::Ws) return Transport::Ws;
  if (rest.size() == 1 && rest[0].protocol == Protocol::Wss) return Transport::Wss;
  if (rest.size() == 2 && rest[0].protocol == Protocol::Tls && rest[1].protocol == Protocol::Ws) return Transport::Wss;
  return std::nullopt;
}

// The transport of the components after the host, if they name one.
std::optional<Transport> transport_after_host(std::span<const MultiaddrComponent> c) {
  if (c.empty()) return std::nullopt;
  if (c[0].protocol == Protocol::Tcp) return transport_of(c.subspan(1));
  // The size is tested before c[1] is read, and it refuses both a bare /udp/<port> and anything
  // after /quic-v1.
  if (c[0].protocol == Protocol::Udp && c.size() == 2 && c[1].protocol == Protocol::QuicV1) return Transport::Quic;
  return std::nullopt;
}

bool has_p2p(const Multiaddr& address) {
  return std::any_of(address.components().begin(), address.components().end(), [](const MultiaddrComponent& c) {
    return c.protocol == Protocol::P2p || c.protocol == Protocol::P2pCircuit;
  });
}

const char* const WITHOUT_P2P = "give it without /p2p: the relay adds its own PeerId";

}  // namespace

boost::system::result<ListenAddress, std::string> parse_listen_address(std::string_view text) {
  const auto address = Multiaddr::parse(text);
  if (!address) return std::string("not a multiaddr");
  // Comes before the shape check, which would also refuse these addresses but with the general
  // usage text instead of this specific hint.
  if (has_p2p(*address)) return std::string(WITHOUT_P2P);
  const auto& c = address->components();
  const bool ip = !c.empty() && (c[0].protocol == Protocol::Ip4 || c[0].protocol == Protocol::Ip6);
  // A transport is found only if the component after the host is /tcp or /udp, which is what lets
  // the port be read from c[1] below.
  const auto transport = c.size() >= 2 ? transport_after_host(std::span(c).subspan(1)) : std::nullopt;
  if (!ip || !transport) {
    return "a listen address is /ip4/<address>/tcp/<port> or /ip6/<address>/tcp/<port>, " + std::string(SUFFIXES);
  }
  asio::ip::address host;
  if (c[0].protocol == Protocol::Ip4) {
    std::array<std::uint8_t, 4> bytes{};
    std::copy(c[0].value.begin(), c[0].value.end(), bytes.begin());
    host = asio::ip::address_v4(bytes);
  } else {
    std::array<std::uint8_t, 16> bytes{};
    std::copy(c[0].value.begin(), c[0].value.end(), bytes.begin());
    host = asio::ip::address_v6(bytes);
  }
  // The port is stored high byte first: 4001 is 0x0F 0xA1, and 15 * 256 + 161 gives 4001 again.
  const auto port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  return ListenAddress{tcp::endpoint(host, port), *transport};
}

boost::system::result<Multiaddr, std::string> parse_announce_address(std::string_view text) {
  auto address = Multiaddr::parse(text);
  if (!address) return std::string("not a multiaddr");
  if (has_p2p(*address)) return std::string(WITHOUT_P2P);
  const auto& c = address->components();
  // Names are allowed here because the address is only told to peers, not bound.
  static constexpr Protocol HOSTS[] = {Protocol::Ip4, Protocol::Ip6, Protocol::Dns, Protocol::Dns4, Protocol::Dns6};
  const bool host = !c.empty() && std::find(std::begin(HOSTS), std::end(HOSTS), c[0].protocol) != std::end(HOSTS);
  const bool transport = c.size() >= 2 && transport_after_host(std::span(c).subspan(1));
  if (!host || !transport) {
    return "an announce address is /ip4/<address>, /ip6/<address>, /dns/<name>, /dns4/<name> or /dns6/<name>, "
           "then /tcp/<port>, " +
           std::string(SUFFIXES);
  }
  // Returned as parsed rather than rebuilt from the transport, so /wss is not rewritten to
  // /tls/ws.
  return std::move(*address);
}

asio::ip::address canonical_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

Multiaddr tcp_multiaddr(const tcp::endpoint& endpoint) {
  // Must precede the is_v4() test, or a mapped address would be written as /ip6.
  const auto address = canonical_address(endpoint.address());
  if (address.is_v4()) return Multiaddr::ip4_tcp(address.to_v4().to_bytes(), endpoint.port());
  return Multiaddr::ip6_tcp(address.to_v6().to_bytes(), endpoint.port());
}

Multiaddr transport_multiaddr(const tcp::endpoint& endpoint, Transport transport) {
  // Takes the host component and the port bytes from the TCP form and changes only the protocol
  // around the port.
  if (transport == Transport::Quic) {
    // The same host and port, over UDP.
    const Multiaddr over_tcp = tcp_multiaddr(endpoint);
    return Multiaddr()
        .with(over_tcp.components()[0])
        .with({Protocol::Udp, over_tcp.components()[1].value})
        .with({Protocol::QuicV1, {}});
  }
  Multiaddr base = tcp_multiaddr(endpoint);
  switch (transport) {
    case Transport::Tcp: return base;
    case Transport::Ws: return base.with({Protocol::Ws, {}});
    case Transport::Wss: return base.with({Protocol::Tls, {}}).with({Protocol::Ws, {}});
    // Already returned above; listed so that the switch names each Transport and the compiler can
    // warn when one is added.
    case Transport::Quic: break;
  }
  return base;
}

}  // namespace tarnwick::p2p
