/*
 * Checks that cursor reads and append helpers agree on big-endian order, and that a read past the
 * end changes nothing.
 */
#include "p2p/wire/cursor.h"

#include <gtest/gtest.h>

#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

TEST(Cursor, ReadsBigEndianFieldsInOrder) {
  // A named vector, since the cursor only views the bytes.
  const Bytes b = testing::hex("01 0203 04050607 0809");
  Cursor in(b);
  EXPECT_EQ(in.u8(), 0x01);
  EXPECT_EQ(in.u16_be(), 0x0203);
  EXPECT_EQ(in.u32_be(), 0x04050607u);
  auto rest = in.take(2);
  ASSERT_TRUE(rest);
  EXPECT_EQ(testing::to_hex(*rest), "0809");
  EXPECT_TRUE(in.empty());
}

// After two failed 4-byte reads all 3 bytes are still there. The second u16_be then meets a single
// byte and fails, and u8 can still read it.
TEST(Cursor, ShortReadsFailWithoutConsuming) {
  const Bytes b = testing::hex("010203");
  Cursor in(b);
  EXPECT_FALSE(in.u32_be());
  EXPECT_FALSE(in.take(4));
  EXPECT_EQ(in.remaining(), 3u);
  EXPECT_EQ(in.u16_be(), 0x0102);
  EXPECT_FALSE(in.u16_be());
  EXPECT_EQ(in.u8(), 0x03);
  EXPECT_FALSE(in.u8());
}

TEST(Cursor, AppendHelpersWriteBigEndian) {
  Bytes out;
  append_u16_be(out, 0xbeef);
  append_u32_be(out, 0x01020304);
  append(out, std::string_view("ok"));
  EXPECT_EQ(testing::to_hex(out), "beef010203046f6b");
}

}  // namespace
}  // namespace tarnwick::p2p
