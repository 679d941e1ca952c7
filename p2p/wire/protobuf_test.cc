/*
 * Feeds hand-written wire bytes to the field reader and the length-prefix reader, and compares the
 * writer's output byte for byte. Reading tests loop on next() until it returns nullopt, then ask
 * malformed() whether that was the end or an error. The input is kept in a named buffer
 * throughout, because the readers work on views of it.
 */
#include "p2p/wire/protobuf.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using testing::to_hex;

TEST(Protobuf, ReadsFieldsInAnyOrder) {
  // An Identify message as js-libp2p writes it: fields 5, 6, 1, 2, 4, 3.
  const Bytes msg = hex(
      "2a0a697066732f302e312e30320972656c61792f302e310a24080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3c"
      "acf6010f0e42d474fce27e1208047f000001060fa12208047f00000106c3501a0e2f697066732f69642f312e302e301a10"
      "2f697066732f70696e672f312e302e30");
  ProtoReader r(msg);
  std::vector<std::uint32_t> order;
  std::multimap<std::uint32_t, std::string> fields;
  while (auto f = r.next()) {
    ASSERT_EQ(f->type, WireType::LengthDelimited);
    order.push_back(f->number);
    fields.emplace(f->number, std::string(as_text(f->bytes)));
  }
  EXPECT_FALSE(r.malformed());
  // Field 3 is repeated and comes out once per occurrence, in wire order; next() merges nothing.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{5, 6, 1, 2, 4, 3, 3}));
  EXPECT_EQ(fields.find(5)->second, "ipfs/0.1.0");
  EXPECT_EQ(fields.find(6)->second, "relay/0.1");
  EXPECT_EQ(fields.count(3), 2u);
}

// The keys are 08, 11, 1a, 25 and 28: number * 8 plus wire type 0, 1, 2, 5 and 0. In the first
// value, 96 01 is 22 + 1 * 128 = 150. Reaching f5 intact shows that each earlier field consumed
// exactly its own bytes.
TEST(Protobuf, SkipsEveryKnownWireTypeOfUnknownFields) {
  // f1 varint 150, f2 fixed64, f3 bytes "ab", f4 fixed32, f5 varint 1.
  const Bytes msg = hex("089601 110102030405060708 1a026162 2501020304 2801");
  ProtoReader r(msg);
  auto f1 = r.next();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->varint, 150u);
  auto f2 = r.next();
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->type, WireType::Fixed64);
  EXPECT_EQ(f2->varint, 0x0807060504030201u);
  auto f3 = r.next();
  ASSERT_TRUE(f3);
  EXPECT_EQ(as_text(f3->bytes), "ab");
  auto f4 = r.next();
  ASSERT_TRUE(f4);
  EXPECT_EQ(f4->varint, 0x04030201u);
  auto f5 = r.next();
  ASSERT_TRUE(f5);
  EXPECT_EQ(f5->number, 5u);
  EXPECT_FALSE(r.next());
  EXPECT_FALSE(r.malformed());
}

// Keys 0b, 0c and 0e are all field 1, with wire types 3, 4 and 6, so only the type is at fault. In
// 0a0561 the length says five bytes and one follows.
TEST(Protobuf, FlagsMalformedMessages) {
  const struct {
    const char* why;
    const char* bytes;
  } cases[] = {
      {"field number zero", "0001"},
      {"start-group wire type", "0b"},
      {"end-group wire type", "0c"},
      {"wire type 6", "0e"},
      {"length past the end", "0a0561"},
      {"varint value cut off", "0880"},
      {"fixed64 cut off", "0901020304"},
      {"fixed32 cut off", "0d0102"},
      {"key cut off", "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes msg = hex(c.bytes);
    ProtoReader r(msg);
    // Drains the reader, since malformed() says nothing about bytes not yet reached.
    while (r.next()) {
    }
    EXPECT_TRUE(r.malformed());
  }
}

// The output splits into 08 00, 12 02 0102, 1a 02 6869 and 8001 ac02. Field 16 is the first to
// need a two-byte key: 16 * 8 = 128 no longer fits in seven bits.
TEST(Protobuf, WriterEmitsMinimalKeysAndLengths) {
  ProtoWriter w;
  w.varint(1, 0);  // present even when zero
  w.bytes(2, hex("0102"));
  w.string(3, "hi");
  w.varint(16, 300);  // two-byte key
  EXPECT_EQ(to_hex(w.data()), "0800120201021a026869"
                              "8001ac02");
}

TEST(Protobuf, DelimitedReaderAssemblesAcrossChunks) {
  const Bytes framed = delimited(hex("0800"));
  EXPECT_EQ(to_hex(framed), "020800");
  DelimitedReader reader(4096);
  const Bytes stream = hex("0208 00 ff");  // one message, then a trailing byte
  // The cut falls after the prefix 02 and the first message byte, so the reader must keep both the
  // length and the partial message between calls.
  ByteView first(stream.data(), 2);
  EXPECT_EQ(reader.feed(first), DelimitedReader::Status::NeedMore);
  EXPECT_TRUE(first.empty());
  ByteView second(stream.data() + 2, 2);
  EXPECT_EQ(reader.feed(second), DelimitedReader::Status::Done);
  EXPECT_EQ(to_hex(reader.message()), "0800");
  // feed() advances the caller's view only past what it used, so a following message can be read
  // from the same view.
  EXPECT_EQ(to_hex(second), "ff") << "bytes after the message stay with the caller";
}

TEST(Protobuf, DelimitedReaderRefusesOversizeAndBadPrefixes) {
  {
    DelimitedReader reader(4096);
    // 81 20 is 1 + 32 * 128 = 4097, one above the limit. The refusal comes from the prefix alone,
    // before the byte after it is taken.
    const Bytes stream = hex("812001");  // 4097
    ByteView in(stream);
    EXPECT_EQ(reader.feed(in), DelimitedReader::Status::TooLarge);
  }
  {
    DelimitedReader reader(4096);
    // A zero padded to two bytes: the prefix is malformed even though its value would be within
    // the limit.
    const Bytes stream = hex("8000");
    ByteView in(stream);
    EXPECT_EQ(reader.feed(in), DelimitedReader::Status::Malformed);
  }
  {
    DelimitedReader reader(4096);
    const Bytes stream = hex("00");  // an empty message is a message
    ByteView in(stream);
    EXPECT_EQ(reader.feed(in), DelimitedReader::Status::Done);
    EXPECT_TRUE(reader.message().empty());
  }
}

}  // namespace
}  // namespace tarnwick::p2p
