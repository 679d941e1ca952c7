// The PROXY protocol version 2 header a load balancer (HAProxy's
// send-proxy-v2 and the like) sends first on each connection to name the
// client it relays; docs/proxy-protocol.md describes the bytes and what of
// them is read. Pure bytes: no I/O, no clock.
//
// decode_proxy_header() looks at the first bytes of a connection and says
// one of:
//   Absent   they are not a version 2 header (a version 1 text header
//            included: "PROXY TCP4 ..."); decided at the first byte that
//            differs from the signature, so at most 12 bytes are looked at;
//   NeedMore `needed` bytes in all are needed to go on; reading no more than
//            `needed - input.size()` bytes never reads past the header's end
//            (before the fixed part is complete it may read past a signature
//            prefix that turns out Absent: at most FIXED_BYTES);
//   Invalid  a version 2 header that is refused (`fault` says why): another
//            version or command, an unknown family or transport, an address
//            block shorter than its family's, a malformed TLV, or more than
//            MAX_PAYLOAD_BYTES after the fixed part;
//   Complete the header is the first `length` bytes, and `addresses` names
//            the client and the address it reached when it relays a TCP
//            connection over IPv4 or IPv6. LOCAL (the proxy's own health
//            check) and the families that carry no usable address (UNSPEC,
//            UNIX, and datagrams) give none: the connection's own endpoints
//            stand.
// TLVs are checked for their framing and skipped.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::proxy {

inline constexpr std::array<std::uint8_t, 12> V2_SIGNATURE = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                              0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Signature, version and command, family and transport, payload length.
inline constexpr std::size_t FIXED_BYTES = 16;
// Address block and TLVs together; a longer header is refused.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 2048;
inline constexpr std::size_t MAX_HEADER_BYTES = FIXED_BYTES + MAX_PAYLOAD_BYTES;

inline constexpr std::uint8_t VERSION_2 = 0x2;
inline constexpr std::uint8_t COMMAND_LOCAL = 0x0;
inline constexpr std::uint8_t COMMAND_PROXY = 0x1;
inline constexpr std::uint8_t FAMILY_UNSPEC = 0x0;
inline constexpr std::uint8_t FAMILY_INET = 0x1;
inline constexpr std::uint8_t FAMILY_INET6 = 0x2;
inline constexpr std::uint8_t FAMILY_UNIX = 0x3;
inline constexpr std::uint8_t TRANSPORT_UNSPEC = 0x0;
inline constexpr std::uint8_t TRANSPORT_STREAM = 0x1;
inline constexpr std::uint8_t TRANSPORT_DGRAM = 0x2;
// Address block lengths: source and destination address, then ports.
inline constexpr std::size_t INET_ADDRESS_BYTES = 12;
inline constexpr std::size_t INET6_ADDRESS_BYTES = 36;
inline constexpr std::size_t UNIX_ADDRESS_BYTES = 216;
inline constexpr std::size_t TLV_HEADER_BYTES = 3;  // type, then length (big-endian)

struct ProxiedAddresses {
  boost::asio::ip::tcp::endpoint source;       // the client
  boost::asio::ip::tcp::endpoint destination;  // the address the client reached
};

struct DecodedProxyHeader {
  enum class Status { Absent, NeedMore, Invalid, Complete };
  Status status = Status::NeedMore;
  std::size_t needed = 0;                     // NeedMore
  std::size_t length = 0;                     // Complete: the header's bytes
  std::optional<ProxiedAddresses> addresses;  // Complete
  std::string_view fault;                     // Invalid: lower case, fixed text
};

DecodedProxyHeader decode_proxy_header(std::span<const std::uint8_t> input);

// The header a proxy sends for a TCP connection it relays from
// `addresses->source` (both endpoints IPv4, or both IPv6: another pair is
// written as IPv6, IPv4 addresses mapped), or LOCAL with none; no TLVs.
std::vector<std::uint8_t> encode_proxy_header(const std::optional<ProxiedAddresses>& addresses);

}  // namespace tarnwick::proxy
