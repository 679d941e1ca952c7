/*
 * Turns the first bytes of a connection into endpoints, and endpoints into such bytes. Decoding
 * keeps no state: each call starts again at the first byte of all the input so far. It judges the
 * fixed part, with its declared length, before it waits for the payload, and only then checks the
 * address block and the TLVs behind it. Encoding writes the same layout in one pass, so the
 * offsets used on both sides must change together.
 */
#include "proxy/proxy_header.h"

#include <algorithm>

namespace tarnwick::proxy {
namespace {

using Status = DecodedProxyHeader::Status;
namespace ip = boost::asio::ip;

DecodedProxyHeader invalid(std::string_view fault) { return {.status = Status::Invalid, .fault = fault}; }
DecodedProxyHeader need(std::size_t bytes) { return {.status = Status::NeedMore, .needed = bytes}; }

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  // High byte first: 0x10, 0x92 gives 4242. The caller must know that at + 1 lies inside the span.
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

template <std::size_t N>
std::array<unsigned char, N> bytes_at(std::span<const std::uint8_t> b, std::size_t at) {
  std::array<unsigned char, N> out;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

// Does no bounds check of its own: the decoder has already compared the payload with
// INET_ADDRESS_BYTES.
ProxiedAddresses inet_addresses(std::span<const std::uint8_t> block) {
  const ip::address_v4 source(bytes_at<4>(block, 0));
  const ip::address_v4 destination(bytes_at<4>(block, 4));
  return {{source, u16_at(block, 8)}, {destination, u16_at(block, 10)}};
}

ProxiedAddresses inet6_addresses(std::span<const std::uint8_t> block) {
  const ip::address_v6 source(bytes_at<16>(block, 0));
  const ip::address_v6 destination(bytes_at<16>(block, 16));
  return {{source, u16_at(block, 32)}, {destination, u16_at(block, 34)}};
}

// Every TLV must end inside the payload, the last one at its end.
bool tlvs_well_framed(std::span<const std::uint8_t> tlvs) {
  // `at` never passes the size, so the subtractions below cannot wrap. The TLV 01 00 02 'h' '2'
  // moves it from 0 to 3 to 5; an empty span is well framed.
  std::size_t at = 0;
  while (at < tlvs.size()) {
    if (tlvs.size() - at < TLV_HEADER_BYTES) return false;
    const std::size_t length = u16_at(tlvs, at + 1);
    at += TLV_HEADER_BYTES;
    if (tlvs.size() - at < length) return false;
    at += length;
  }
  return true;
}

}  // namespace

DecodedProxyHeader decode_proxy_header(std::span<const std::uint8_t> input) {
  // A short input is compared only as far as it goes. An empty one matches and goes on to
  // need(16).
  const std::size_t signature_seen = std::min(input.size(), V2_SIGNATURE.size());
  if (!std::equal(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(signature_seen), V2_SIGNATURE.begin())) {
    return {.status = Status::Absent};
  }
  if (input.size() < FIXED_BYTES) return need(FIXED_BYTES);

  const std::uint8_t version = input[12] >> 4;
  const std::uint8_t command = input[12] & 0x0F;
  const std::uint8_t family = input[13] >> 4;
  const std::uint8_t transport = input[13] & 0x0F;
  const std::size_t payload = u16_at(input, 14);
  if (version != VERSION_2) return invalid("unsupported PROXY protocol version");
  if (command != COMMAND_LOCAL && command != COMMAND_PROXY) return invalid("unknown PROXY protocol command");
  // Tested before need() can answer with the full length, so a declared 65535 is never waited for,
  // with LOCAL either.
  if (payload > MAX_PAYLOAD_BYTES) return invalid("PROXY protocol header longer than allowed");
  // LOCAL: the proxy speaks for itself; whatever the block holds is skipped.
  if (command == COMMAND_PROXY) {
    // From here a PROXY family is 0 to 3, which lets the choice of block size below take whatever
    // is neither INET nor INET6 as UNIX.
    if (family > FAMILY_UNIX) return invalid("unknown PROXY protocol address family");
    if (transport > TRANSPORT_DGRAM) return invalid("unknown PROXY protocol transport");
  }
  const std::size_t length = FIXED_BYTES + payload;
  if (input.size() < length) return need(length);
  // For these the payload is only counted in the length; neither its size nor its TLV framing is
  // checked.
  if (command == COMMAND_LOCAL || family == FAMILY_UNSPEC) return {.status = Status::Complete, .length = length};

  const std::size_t block = family == FAMILY_INET    ? INET_ADDRESS_BYTES
                            : family == FAMILY_INET6 ? INET6_ADDRESS_BYTES
                                                     : UNIX_ADDRESS_BYTES;
  // Keeps body.subspan(block) and the fixed offsets of the address readers inside the payload.
  if (payload < block) return invalid("PROXY protocol address block too short for its family");
  // Ends at the payload, so bytes already received after the header are not taken for TLVs.
  const auto body = input.subspan(FIXED_BYTES, payload);
  if (!tlvs_well_framed(body.subspan(block))) return invalid("malformed PROXY protocol TLV");
  DecodedProxyHeader out{.status = Status::Complete, .length = length};
  if (transport == TRANSPORT_STREAM && family != FAMILY_UNIX) {
    out.addresses = family == FAMILY_INET ? inet_addresses(body) : inet6_addresses(body);
  }
  return out;
}

std::vector<std::uint8_t> encode_proxy_header(const std::optional<ProxiedAddresses>& addresses) {
  std::vector<std::uint8_t> out(V2_SIGNATURE.begin(), V2_SIGNATURE.end());
  const auto put_u16 = [&out](std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  };
  if (!addresses) {
    out.push_back(VERSION_2 << 4 | COMMAND_LOCAL);
    out.push_back(FAMILY_UNSPEC << 4 | TRANSPORT_UNSPEC);
    put_u16(0);
    return out;
  }
  const auto& [source, destination] = *addresses;
  // The header carries a single family, so one IPv6 endpoint makes both be written in 16 bytes.
  const bool v4 = source.address().is_v4() && destination.address().is_v4();
  out.push_back(VERSION_2 << 4 | COMMAND_PROXY);
  out.push_back(static_cast<std::uint8_t>((v4 ? FAMILY_INET : FAMILY_INET6) << 4 | TRANSPORT_STREAM));
  put_u16(v4 ? INET_ADDRESS_BYTES : INET6_ADDRESS_BYTES);
  for (const auto& endpoint : {source, destination}) {
    const ip::address a = endpoint.address();
    if (v4) {
      const auto bytes = a.to_v4().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      const auto bytes = (a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4()) : a.to_v6()).to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  put_u16(source.port());
  put_u16(destination.port());
  return out;
}

}  // namespace tarnwick::proxy
