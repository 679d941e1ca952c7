// Multiaddrs in their text ("/ip4/1.2.3.4/tcp/4001/p2p/12D3KooW...") and
// binary (uvarint code, then the value) forms.
//
// Known protocols: ip4, ip6, tcp, udp, dns, dns4, dns6, dnsaddr, p2p (also
// read as "ipfs"), p2p-circuit, and the value-less tls, noise, quic-v1,
// webtransport, ws and wss. Anything else is refused, in text and in binary
// (the length of an unknown binary value cannot be known). Both decoders bound
// their input and check every value: a parsed Multiaddr always re-encodes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/identity/peer_id.h"
#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

inline constexpr std::size_t MAX_MULTIADDR_BYTES = 1024;

enum class Protocol : std::uint32_t {
  Ip4 = 4,
  Tcp = 6,
  Ip6 = 41,
  Dns = 53,
  Dns4 = 54,
  Dns6 = 55,
  Dnsaddr = 56,
  Udp = 273,
  P2pCircuit = 290,
  P2p = 421,
  Tls = 448,
  Noise = 454,
  QuicV1 = 461,
  Webtransport = 465,
  Ws = 477,
  Wss = 478,
};

struct MultiaddrComponent {
  Protocol protocol;
  Bytes value;  // binary value: 4/16 address bytes, 2 port bytes, name or PeerId bytes
  friend bool operator==(const MultiaddrComponent&, const MultiaddrComponent&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static std::optional<Multiaddr> parse(std::string_view text);
  static std::optional<Multiaddr> from_bytes(ByteView bytes);
  static Multiaddr ip4_tcp(std::array<std::uint8_t, 4> address, std::uint16_t port);
  static Multiaddr ip6_tcp(std::array<std::uint8_t, 16> address, std::uint16_t port);

  std::string to_string() const;
  Bytes to_bytes() const;
  const std::vector<MultiaddrComponent>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  // A copy with /p2p/<id>, /p2p-circuit or another component appended.
  Multiaddr with_p2p(const PeerId& id) const;
  Multiaddr with_circuit() const;
  Multiaddr with(MultiaddrComponent component) const;
  // The PeerId of the last /p2p component, if any.
  std::optional<PeerId> last_peer_id() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<MultiaddrComponent> components_;
};

}  // namespace tarnwick::p2p
