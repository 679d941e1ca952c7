/*
 * Checks the text codecs and the multihash parser against fixed vectors. Valid vectors are run in
 * both directions, so encoder and decoder are each held to the published form and not merely to
 * each other. The refusal tests give inputs that break one rule at a time, with the reason as
 * trace text.
 */
#include "p2p/wire/base58.h"

#include <gtest/gtest.h>

#include "p2p/test_support.h"
#include "p2p/wire/multihash.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using testing::to_hex;

// Worked example: byte 0x61 is 97 = 1 * 58 + 39, and digits 1 and 39 of the alphabet are '2' and
// 'g'. Leading zero bytes do not change the number, so each is written as a '1'; ten of them give
// ten '1's.
TEST(Base58, MatchesBitcoinVectors) {
  const struct {
    const char* hex;
    const char* text;
  } cases[] = {
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      // An Ed25519 PeerId (identity multihash of the key's protobuf form).
      {"0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
       "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base58btc_encode(hex(c.hex)), c.text);
    auto decoded = base58btc_decode(c.text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(to_hex(*decoded), c.hex);
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  for (const char* bad : {"", "0", "O", "I", "l", "12D3KooW+", "abc def"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base58btc_decode(bad));
  }
  // Every '2' is in the alphabet, so at 257 characters only the length limit can cause the
  // refusal.
  EXPECT_FALSE(base58btc_decode(std::string(MAX_TEXT_CHARS + 1, '2')));
}

// Worked example: "f" is 01100110, split into 01100 (12, 'm') and 110 filled up with zeros to
// 11000 (24, 'y').
TEST(Base32, MatchesRfc4648Vectors) {
  const struct {
    const char* plain;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "my"},
               {"fo", "mzxq"},
               {"foo", "mzxw6"},
               {"foob", "mzxw6yq"},
               {"fooba", "mzxw6ytb"},
               {"foobar", "mzxw6ytboi"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base32_lower_encode(as_bytes(c.plain)), c.text);
    auto decoded = base32_lower_decode(c.text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(as_text(*decoded), c.plain);
  }
}

// "mz" holds the same eight bits as "my", but its last two bits are 01 instead of 00. A lone "m"
// has five bits, too few for a byte.
TEST(Base32, RefusesBadSpellings) {
  const struct {
    const char* why;
    const char* text;
  } cases[] = {{"upper case", "MY"},
               {"padding", "my======"},
               {"digit outside the alphabet", "m1"},
               {"non-zero trailing bits", "mz"},
               {"impossible length", "m"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(base32_lower_decode(c.text));
  }
}

TEST(Multihash, BuildsAndParsesIdentityAndSha256) {
  EXPECT_EQ(to_hex(multihash_sha256(as_bytes("foo"))),
            "12202c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae");
  EXPECT_EQ(to_hex(multihash_identity(hex("0801"))), "00020801");
  // The digest in the parse result is a view, so the bytes need a name that outlives it; a
  // temporary would leave it dangling.
  const Bytes id = hex("00020801");
  auto parsed = parse_multihash(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->code, MULTIHASH_IDENTITY);
  EXPECT_EQ(to_hex(parsed->digest), "0801");
}

// The sha2-256 case declares 0x1f, or 31, bytes, so it fails on the size that code demands. The
// 0x11 case has a matching length of 1 and fails on its code alone.
TEST(Multihash, RefusesWrongLengthsAndUnknownCodes) {
  const struct {
    const char* why;
    const char* bytes;
  } cases[] = {
      {"length longer than the digest", "000308"},
      {"trailing byte", "0001080a"},
      {"sha2-256 with 31 bytes", "121f00000000000000000000000000000000000000000000000000000000000000"},
      {"unknown code (sha1)", "1101ff"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(parse_multihash(hex(c.bytes)));
  }
}

}  // namespace
}  // namespace tarnwick::p2p
