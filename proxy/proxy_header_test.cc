/*
 * Checks the decoder on hand-built headers, then with a simulated reader, then against the
 * encoder. header() and cat() assemble the inputs from shared address blocks and TLVs, so a row in
 * the table shows only what is special about it. The second test feeds the decoder growing
 * prefixes of one stream and follows its `needed` answers. The last one sends endpoints through
 * encode_proxy_header and back.
 */
#include "proxy/proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = DecodedProxyHeader::Status;
namespace ip = boost::asio::ip;

// `declared` goes into the length field independently of the payload's real size, so a row can
// announce bytes that are not there: an empty payload with 8 declared must be answered with
// NeedMore 24.
Bytes header(std::uint8_t version_command, std::uint8_t family_transport, const Bytes& payload, std::size_t declared) {
  Bytes out(V2_SIGNATURE.begin(), V2_SIGNATURE.end());
  out.push_back(version_command);
  out.push_back(family_transport);
  out.push_back(static_cast<std::uint8_t>(declared >> 8));
  out.push_back(static_cast<std::uint8_t>(declared & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// The well-formed variant: the length field tells the truth about the payload.
Bytes header(std::uint8_t version_command, std::uint8_t family_transport, const Bytes& payload) {
  return header(version_command, family_transport, payload, payload.size());
}

// Takes `a` by value and appends to that copy, so the shared constant blocks stay as they are.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 203.0.113.7:4242 -> 192.0.2.1:4001
const Bytes INET_BLOCK = {203, 0, 113, 7, 192, 0, 2, 1, 0x10, 0x92, 0x0F, 0xA1};
// [2001:db8::7]:4242 -> [2001:db8::1]:443
const Bytes INET6_BLOCK = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    7,    0x20, 0x01,
                           0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0x92, 0x01, 0xBB};
// PP2_TYPE_ALPN "h2", then a NOOP of 3 bytes.
const Bytes TLVS = {0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x03, 0, 0, 0};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One row of the table. Fields left out at the end of a row keep their defaults, which stand for
// "nothing to compare" or "no addresses expected".
struct Case {
  const char* name;
  Bytes input;
  Status status;
  // `needed` for NeedMore, `length` for Complete; not looked at for Absent and Invalid.
  std::size_t needed_or_length = 0;
  std::optional<std::string> source;  // "address:port" of a Complete header that names one
  // Must be set whenever `source` is, as both are dereferenced together.
  std::optional<std::string> destination;
};

// IPv6 addresses get brackets, so that the port's colon can be told from those of the address.
std::string endpoint_text(const ip::tcp::endpoint& e) {
  return (e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string()) + ":" +
         std::to_string(e.port());
}

TEST(ProxyHeader, DecodesTheCasesOfTheTable) {
  // 0x21 is version 2 with command PROXY, 0x11 is INET over a stream; 16 fixed bytes and a block
  // of 12 make the 28 expected below. With TLVS, 11 bytes more, it is 39.
  const Bytes inet = header(0x21, 0x11, INET_BLOCK);
  const Bytes signature(V2_SIGNATURE.begin(), V2_SIGNATURE.end());
  // In the row at the limit, the TLV's length 0x07F1 is 2033, and 12 + 3 + 2033 is exactly
  // MAX_PAYLOAD_BYTES. Changing that constant means changing these two bytes as well.
  const std::vector<Case> cases = {
      {"IPv4 over TCP", inet, Status::Complete, 28, "203.0.113.7:4242", "192.0.2.1:4001"},
      {"IPv6 over TCP", header(0x21, 0x21, INET6_BLOCK), Status::Complete, 52, "[2001:db8::7]:4242",
       "[2001:db8::1]:443"},
      {"TLVs after the addresses are skipped", header(0x21, 0x11, cat(INET_BLOCK, TLVS)), Status::Complete, 39,
       "203.0.113.7:4242", "192.0.2.1:4001"},
      {"what follows the header is not part of it", cat(inet, text("GET / HTTP/1.1\r\n")), Status::Complete, 28,
       "203.0.113.7:4242", "192.0.2.1:4001"},
      // LOCAL: the proxy's own connection; its block is skipped unread,
      // whatever family it claims.
      {"LOCAL without a block", header(0x20, 0x00, {}), Status::Complete, 16},
      {"LOCAL with a block and an unknown family", header(0x20, 0xFF, INET_BLOCK), Status::Complete, 28},
      // Families without an address the relay can use: the connection's own.
      {"UNSPEC family", header(0x21, 0x00, {}), Status::Complete, 16},
      {"UNIX stream", header(0x21, 0x31, Bytes(UNIX_ADDRESS_BYTES, 0)), Status::Complete, 16 + UNIX_ADDRESS_BYTES},
      {"IPv4 datagrams", header(0x21, 0x12, INET_BLOCK), Status::Complete, 28},
      {"IPv4 with an unspecified transport", header(0x21, 0x10, INET_BLOCK), Status::Complete, 28},

      // Not a version 2 header: decided at the first byte that differs.
      {"version 1 text", text("PROXY TCP4 203.0.113.7 192.0.2.1 4242 4001\r\n"), Status::Absent},
      {"an HTTP request", text("GET /health HTTP/1.1\r\n\r\n"), Status::Absent},
      {"a multistream-select header", cat({0x13}, text("/multistream/1.0.0\n")), Status::Absent},
      {"the signature's last byte wrong", cat(Bytes(signature.begin(), signature.end() - 1), {0x0B}), Status::Absent},
      {"a lone carriage return and a letter", text("\rX"), Status::Absent},

      // Truncated: how many bytes in all are needed to go on.
      {"nothing yet", {}, Status::NeedMore, 16},
      {"half the signature", Bytes(signature.begin(), signature.begin() + 6), Status::NeedMore, 16},
      {"the signature alone", signature, Status::NeedMore, 16},
      {"the fixed part alone", Bytes(inet.begin(), inet.begin() + 16), Status::NeedMore, 28},
      {"one byte short", Bytes(inet.begin(), inet.end() - 1), Status::NeedMore, 28},
      {"a LOCAL header's block not yet there", header(0x20, 0x00, {}, 8), Status::NeedMore, 24},

      {"version 1 in the binary form", header(0x11, 0x11, INET_BLOCK), Status::Invalid},
      {"version 3", header(0x31, 0x11, INET_BLOCK), Status::Invalid},
      {"command 2", header(0x22, 0x11, INET_BLOCK), Status::Invalid},
      {"family 4", header(0x21, 0x41, INET_BLOCK), Status::Invalid},
      {"transport 3", header(0x21, 0x13, INET_BLOCK), Status::Invalid},
      {"an IPv4 block one byte short", header(0x21, 0x11, Bytes(INET_BLOCK.begin(), INET_BLOCK.end() - 1)),
       Status::Invalid},
      {"an IPv6 family with an IPv4 block", header(0x21, 0x21, INET_BLOCK), Status::Invalid},
      {"a UNIX block short", header(0x21, 0x31, Bytes(UNIX_ADDRESS_BYTES - 1, 0)), Status::Invalid},
      {"a TLV cut in its header", header(0x21, 0x11, cat(INET_BLOCK, {0x01, 0x00})), Status::Invalid},
      {"a TLV longer than what is left", header(0x21, 0x11, cat(INET_BLOCK, {0x01, 0x00, 0x05, 'h', '2'})),
       Status::Invalid},
      // The length is checked before anything past the fixed part is read.
      {"a length past the limit", header(0x21, 0x11, INET_BLOCK, MAX_PAYLOAD_BYTES + 1), Status::Invalid},
      {"the longest length", header(0x21, 0x11, INET_BLOCK, 0xFFFF), Status::Invalid},
      {"a LOCAL header past the limit", header(0x20, 0x00, {}, MAX_PAYLOAD_BYTES + 1), Status::Invalid},
      {"the limit itself is allowed",
       header(0x21, 0x11, cat(INET_BLOCK, cat({0x04, 0x07, 0xF1}, Bytes(MAX_PAYLOAD_BYTES - 12 - 3, 0)))),
       Status::Complete, MAX_HEADER_BYTES, "203.0.113.7:4242", "192.0.2.1:4001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedProxyHeader d = decode_proxy_header(c.input);
    // Fatal, since the checks below read fields that have a meaning only for the expected status.
    ASSERT_EQ(d.status, c.status);
    if (c.status == Status::NeedMore) {
      EXPECT_EQ(d.needed, c.needed_or_length);
      // A reader that waits for `needed` bytes would make no progress if the decoder asked for no
      // more than it already has.
      EXPECT_GT(d.needed, c.input.size());
    }
    if (c.status == Status::Invalid) {
      EXPECT_FALSE(d.fault.empty());
    }
    if (c.status != Status::Complete) continue;
    EXPECT_EQ(d.length, c.needed_or_length);
    // Makes the dereferences below valid: past the next line, both the decoded addresses and the
    // expected texts exist.
    ASSERT_EQ(d.addresses.has_value(), c.source.has_value());
    if (!d.addresses) continue;
    EXPECT_EQ(endpoint_text(d.addresses->source), *c.source);
    EXPECT_EQ(endpoint_text(d.addresses->destination), *c.destination);
  }
}

// A reader that takes exactly what NeedMore asks for, byte by byte or all at
// once, ends where the header ends.
TEST(ProxyHeader, ReadingWhatItAsksForStopsAtTheHeadersEnd) {
  // 16 fixed bytes, 36 of addresses and 11 of TLVs: 63 bytes, followed in the stream by 5 that
  // must stay unread.
  const Bytes h = header(0x21, 0x21, cat(INET6_BLOCK, TLVS));
  const Bytes stream = cat(h, text("after"));
  // With step 5 the takes are 5, 5, 5 and 1 up to the fixed part, then nine of 5 and one of 2. The
  // largest step is capped by `needed` alone and takes 16, then 47.
  for (const std::size_t step : {std::size_t{1}, std::size_t{5}, stream.size()}) {
    SCOPED_TRACE(step);
    Bytes seen;
    // Decoding nothing gives the first request, 16 bytes, so the loop needs no special start.
    DecodedProxyHeader d = decode_proxy_header(seen);
    while (d.status == Status::NeedMore) {
      // The cap is what is under test: without it the last read would run into "after".
      const std::size_t take = std::min(step, d.needed - seen.size());
      seen.insert(seen.end(), stream.begin() + static_cast<std::ptrdiff_t>(seen.size()),
                  stream.begin() + static_cast<std::ptrdiff_t>(seen.size() + take));
      d = decode_proxy_header(seen);
    }
    ASSERT_EQ(d.status, Status::Complete);
    // Compares the bytes taken, not just their number, with the header.
    EXPECT_EQ(seen, h);
    EXPECT_EQ(d.length, h.size());
  }
}

TEST(ProxyHeader, WhatTheEncoderWritesDecodesToTheSameEndpoints) {
  const auto at = [](const char* address, unsigned short port) {
    return ip::tcp::endpoint(ip::make_address(address), port);
  };
  // The ports 1 and 65535 are at the ends of the usable range and would show a lost or swapped
  // byte.
  const std::vector<ProxiedAddresses> cases = {
      {at("203.0.113.7", 4242), at("192.0.2.1", 4001)},
      {at("2001:db8::7", 1), at("2001:db8::1", 65535)},
      {at("203.0.113.7", 4242), at("2001:db8::1", 443)},  // mixed: as IPv6, the IPv4 one mapped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(endpoint_text(c.source));
    const Bytes h = encode_proxy_header(c);
    const DecodedProxyHeader d = decode_proxy_header(h);
    ASSERT_EQ(d.status, Status::Complete);
    EXPECT_EQ(d.length, h.size());
    ASSERT_TRUE(d.addresses);
    // A mixed pair does not come back unchanged: the encoder writes both endpoints as IPv6, and
    // the decoder leaves the mapped address mapped.
    const bool mixed = c.source.address().is_v4() != c.destination.address().is_v4();
    // The mapped address is spelled out for the one mixed row, which has its IPv4 endpoint as
    // source. Another mixed row would need its own expected value.
    EXPECT_EQ(d.addresses->source, mixed ? ip::tcp::endpoint(ip::make_address("::ffff:203.0.113.7"), 4242) : c.source);
    EXPECT_EQ(d.addresses->destination, c.destination);
  }
  // Without addresses the encoder writes the 16 fixed bytes alone: command LOCAL, family and
  // transport zero, length zero.
  EXPECT_EQ(encode_proxy_header(std::nullopt), header(0x20, 0x00, {}));
}

}  // namespace
}  // namespace tarnwick::proxy
