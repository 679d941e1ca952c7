/*
 * Pins the varint encoding to exact bytes and checks that decoding accepts only the shortest form.
 * Valid values go through encoder, size function and cursor reader together. Bad input goes to
 * peek_uvarint(), which tells incomplete from invalid, and then to read_uvarint(), which reports
 * both as nullopt.
 */
#include "p2p/wire/varint.h"

#include <gtest/gtest.h>

#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using testing::to_hex;

// Worked example: 300 = 2 * 128 + 44, so the low group 0x2c is sent first with the continuation
// bit set, as ac, and then 02. The largest value fills nine bytes of seven bits.
TEST(Varint, EncodesPublishedExamples) {
  // Examples of the multiformats unsigned-varint README and the multicodec
  // codes that appear in multiaddrs.
  const struct {
    std::uint64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {255, "ff01"},
      {300, "ac02"},
      {16384, "808001"},
      {421, "a503"},
      {290, "a202"},
      {3600, "901c"},
      {131072, "808008"},
      {1700003600, "90fecfaa06"},
      {MAX_VARINT_VALUE, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(to_hex(encode_uvarint(c.value)), c.bytes);
    EXPECT_EQ(uvarint_size(c.value), hex(c.bytes).size());
    // Named because the cursor only views the bytes.
    const Bytes b = hex(c.bytes);
    Cursor in(b);
    EXPECT_EQ(read_uvarint(in), c.value);
    EXPECT_TRUE(in.empty());
  }
}

// Incomplete means more bytes could still finish the value; Invalid means none can. The ten-byte
// case fails at its ninth byte, which still has the continuation bit, so the tenth is never looked
// at.
TEST(Varint, RefusesNonMinimalAndOverlongForms) {
  const struct {
    const char* why;
    const char* bytes;
    VarintStatus status;
  } cases[] = {
      {"empty input", "", VarintStatus::Incomplete},
      {"continuation without the next byte", "80", VarintStatus::Incomplete},
      {"zero padded to two bytes", "8000", VarintStatus::Invalid},
      {"one padded to two bytes", "8100", VarintStatus::Invalid},
      {"127 padded to three bytes", "ff8000", VarintStatus::Invalid},
      {"nine bytes still continuing", "ffffffffffffffffff", VarintStatus::Invalid},
      {"ten bytes (2^63 and above)", "80808080808080808001", VarintStatus::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes b = hex(c.bytes);
    EXPECT_EQ(peek_uvarint(b).status, c.status);
    Cursor in(b);
    EXPECT_FALSE(read_uvarint(in));
    EXPECT_EQ(in.position(), 0u) << "a failed read must not move the cursor";
  }
}

// The 02 has no continuation bit and ends the value, so the ff after it is not counted in the
// length.
TEST(Varint, PeekReportsLengthAndLeavesTrailingBytes) {
  const Bytes b = hex("ac02ff");
  const VarintPrefix p = peek_uvarint(b);
  ASSERT_EQ(p.status, VarintStatus::Ok);
  EXPECT_EQ(p.value, 300u);
  EXPECT_EQ(p.length, 2u);
}

}  // namespace
}  // namespace tarnwick::p2p
