/*
 * Checks the encoders and decoders of forward messages and references from two sides. What is
 * encoded must decode to an equal value, and the bytes must match frames written out by hand, so a
 * mistake made alike in encoder and decoder still shows. Damaged frames then go to the decoders,
 * which must answer nullopt. The round trip and the truncation test share one payload that fills
 * all five lists.
 */
#include "relay/redis/forward_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarnwick::relay {
namespace {

using namespace std::string_literals;

// Consecutive bytes from first, so 0xa0 gives a0 to af: an origin that is shifted, reversed or
// partly copied differs from the right one.
ForwardOrigin origin_of(std::uint8_t first) {
  ForwardOrigin o{};
  for (std::size_t i = 0; i < o.size(); ++i) o[i] = static_cast<std::uint8_t>(first + i);
  return o;
}

// Records of every kind, with the awkward values a push may carry.
StatelessForwardPayload every_kind() {
  const std::uint64_t max = UINT64_MAX;
  StatelessForwardPayload p;
  // The d1 ops run 2 then 1, so sorting them would break the comparison. The s suffix keeps what
  // follows the NUL in the last id; a plain literal would end there.
  p.ops = {{"d1", 2, {2}}, {"d1", 1, {0, 255, 0}}, {"", 0, {}}, {"d\0é"s, max, {9}}};
  // The first row's two numbers differ, 0 and 2, so swapping them would show.
  p.checkpoints = {{"d1", 0, {3}, 2}, {"d2", max, {}, max}};
  p.snapshots = {{"d1", 4, {4, 4}}};
  p.approvals = {{"request", 5, {5}}, {"r2", 0, {}}};
  p.audits = {{"audit", 6, {6}}};
  return p;
}

TEST(ForwardMessage, EveryKindRoundTripsWithItsOrigin) {
  const StatelessForwardPayload cases[] = {StatelessForwardPayload{}, every_kind()};
  for (const auto& payload : cases) {
    const std::string bytes = encode_forward_message(origin_of(1), payload);
    auto decoded = decode_forward_message(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->origin, origin_of(1));
    EXPECT_EQ(decoded->payload, payload);
    EXPECT_EQ(forward_message_origin(bytes), origin_of(1));
  }
}

TEST(ForwardMessage, BytesAreAsDocumented) {
  StatelessForwardPayload p;
  p.ops = {{"d", 0x0102030405060708, {7, 8}}};
  p.checkpoints = {{"c", 9, {}, 10}};
  // Small bytes are in octal because a hex escape takes every hex digit after it: \x01d would be
  // one escape, while \1d is the byte 1 and the letter d. The op's number has eight different
  // bytes, which pins the big-endian order.
  const std::string expected = "TWF1"s + std::string(reinterpret_cast<const char*>(origin_of(0xa0).data()), 16) +
                               "\0\0\0\1"
                               "\0\0\0\1d"
                               "\1\2\3\4\5\6\7\x08"
                               "\0\0\0\2\7\x08"s +  // ops
                               "\0\0\0\1"
                               "\0\0\0\1c"
                               "\0\0\0\0\0\0\0\x09"
                               "\0\0\0\0"
                               "\0\0\0\0\0\0\0\x0a"s +  // checkpoints
                               "\0\0\0\0"
                               "\0\0\0\0"
                               "\0\0\0\0"s;  // snapshots, approvals, audits
  EXPECT_EQ(encode_forward_message(origin_of(0xa0), p), expected);
  // An empty payload still writes its five zero counts: 20 + 5 * 4 = 40 bytes.
  EXPECT_EQ(encode_forward_message(origin_of(0), {}).size(), forward_message::HEADER_LEN + 5 * 4);
}

TEST(ForwardMessage, EveryTruncationIsRefused) {
  const std::string bytes = encode_forward_message(origin_of(1), every_kind());
  // Some cuts fall between two lists, where every record so far is whole and only the missing
  // counts give them away.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decode_forward_message(std::string_view(bytes).substr(0, n)).has_value());
  }
  EXPECT_FALSE(decode_forward_message(bytes + '\0').has_value());  // one byte too many
}

TEST(ForwardMessage, MalformedInputIsRefused) {
  const std::string header = "TWF1"s + std::string(16, '\x11');
  // The zero counts of the four lists after ops, which complete each frame below.
  const std::string four_empty = std::string(16, '\0');
  // In "count one too high" the 32 bytes after the count have room for two records of 16, so a
  // bound on the count alone lets it through. The second record then uses up four_empty, and no
  // count is left for checkpoints. In "payload length" the payload starts at offset 40, and 40 +
  // 0xfffffff0 wraps to 24 in 32 bits, so a wrapped end would seem in range.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      // Another magic (a future layout, or not a message at all).
      {"magic", "TWF2"s + std::string(16, '\x11') + std::string(20, '\0')},
      // A count of ops that the remaining bytes could never hold.
      {"count beyond the bytes", header + "\xff\xff\xff\xff"s + four_empty},
      // One op announced, the bytes of an empty one present but the count says two.
      {"count one too high", header +
                                 "\0\0\0\2"
                                 "\0\0\0\0"
                                 "\0\0\0\0\0\0\0\0"
                                 "\0\0\0\0"s +
                                 four_empty},
      // An id length past the end.
      {"id length", header +
                        "\0\0\0\1"
                        "\0\0\1\0"
                        "\0\0\0\0\0\0\0\0"
                        "\0\0\0\0"s +
                        four_empty},
      // A payload length past the end.
      {"payload length", header +
                             "\0\0\0\1"
                             "\0\0\0\0"
                             "\0\0\0\0\0\0\0\0"
                             "\xff\xff\xff\xf0"s +
                             four_empty},
      // An id that is not UTF-8 could not be written back as JSON.
      {"id not UTF-8", header +
                           "\0\0\0\1"
                           "\0\0\0\1\xff"
                           "\0\0\0\0\0\0\0\0"
                           "\0\0\0\0"s +
                           four_empty},
      // An overlong encoding of '/'.
      {"overlong UTF-8", header +
                             "\0\0\0\1"
                             "\0\0\0\2\xc0\xaf"
                             "\0\0\0\0\0\0\0\0"
                             "\0\0\0\0"s +
                             four_empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_forward_message(c.bytes).has_value());
  }
  // The same frame with a valid id is accepted: the rows above fail for their fault alone.
  auto good = decode_forward_message(header +
                                     "\0\0\0\1"
                                     "\0\0\0\2\xc3\xa9"
                                     "\0\0\0\0\0\0\0\0"
                                     "\0\0\0\0"s +
                                     four_empty);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->payload.ops.at(0).device_id, "\xc3\xa9");
  // Nine bytes with the right magic, short of the 20-byte header; the next line has the full
  // length and a wrong magic.
  EXPECT_FALSE(forward_message_origin("TWF1short").has_value());
  EXPECT_FALSE(forward_message_origin("XXXX" + std::string(16, '\0')).has_value());
}

TEST(ForwardMessage, LargePayloadsRoundTrip) {
  StatelessForwardPayload p;
  p.snapshots.push_back({"big", 1, Bytes(24u << 20, 0x5a)});
  for (int i = 0; i < 1000; ++i) p.ops.push_back({"d", static_cast<std::uint64_t>(i), Bytes(100, 1)});
  const std::string bytes = encode_forward_message(origin_of(3), p);
  auto decoded = decode_forward_message(bytes);
  ASSERT_TRUE(decoded.has_value());
  // EXPECT_TRUE reports just the failed comparison, where EXPECT_EQ would print both payloads too.
  EXPECT_TRUE(decoded->payload == p);
}

TEST(ForwardReference, BytesAreAsDocumentedAndNeverTakenForAMessage) {
  ForwardReference reference{origin_of(0xa0), {}};
  // The body runs b0 to bf and the origin a0 to af, so exchanging the two fields would show.
  for (std::size_t i = 0; i < reference.body.size(); ++i) reference.body[i] = static_cast<std::uint8_t>(0xb0 + i);
  const std::string bytes = encode_forward_reference(reference);
  EXPECT_EQ(bytes, "TWR1"s + std::string(reinterpret_cast<const char*>(origin_of(0xa0).data()), 16) +
                       std::string(reinterpret_cast<const char*>(reference.body.data()), 16));
  auto decoded = decode_forward_reference(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->origin, reference.origin);
  EXPECT_EQ(decoded->body, reference.body);
  EXPECT_EQ(forward_message_origin(bytes), origin_of(0xa0));

  // Each decoder takes its own kind alone, and a reference is exactly 36 bytes.
  EXPECT_FALSE(decode_forward_message(bytes).has_value());
  // An empty message is 40 bytes, so it differs from a reference in length as well as in magic.
  EXPECT_FALSE(decode_forward_reference(encode_forward_message(origin_of(1), {})).has_value());
  EXPECT_FALSE(decode_forward_reference(bytes.substr(0, bytes.size() - 1)).has_value());
  EXPECT_FALSE(decode_forward_reference(bytes + '\0').has_value());
  // Still 36 bytes, so the magic alone is at fault.
  EXPECT_FALSE(decode_forward_reference("TWR2" + bytes.substr(4)).has_value());
}

}  // namespace
}  // namespace tarnwick::relay
