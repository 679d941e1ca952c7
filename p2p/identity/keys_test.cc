/*
 * Checks key encoding, signing and decoding against fixed vectors and freshly generated keys. The
 * vectors pin exact bytes, so a change in the wire form shows up even if encoder and decoder
 * change together. The refusal tests cover two private-key decoders: a general one that takes two
 * Data lengths, and an exact one that takes a single stored form.
 */
#include "p2p/identity/keys.h"

#include <gtest/gtest.h>

#include "p2p/identity/peer_id.h"
#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using testing::to_hex;

// The Ed25519 test key published with the libp2p peer-id documents.
constexpr const char* SPEC_PRIVATE_KEY = "08069a0cd319ff906fb021357deecd61e7dc9d94b789666f98bd11742d3c6186a31ac2c1"
                                         "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// 08 01 is Type = 1 and 12 20 opens a Data field of 32 bytes. Those 32 bytes are also the second
// half of the Data in SPEC_PRIVATE_KEY.
constexpr const char* SPEC_PUBLIC_KEY = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr const char* SPEC_PEER_ID = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

TEST(Keys, SpecPrivateKeyGivesSpecPublicKeyAndPeerId) {
  auto pair = decode_ed25519_private_key(hex(SPEC_PRIVATE_KEY));
  ASSERT_TRUE(pair);
  EXPECT_EQ(to_hex(pair->public_key_proto()), SPEC_PUBLIC_KEY);
  EXPECT_EQ(PeerId::from_public_key(pair->public_key_proto()).to_string(), SPEC_PEER_ID);
  // Encoding the decoded pair again must give the input bytes, which shows that the seed survived
  // as well as the public half.
  EXPECT_EQ(to_hex(pair->private_key_proto().view()), SPEC_PRIVATE_KEY);
}

TEST(Keys, SignsAsRfc8032) {
  // RFC 8032 section 7.1, test 1 (empty message).
  const Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // from_seed takes a span of fixed extent, so the length is stated by hand; the 64 hex digits
  // above give exactly 32 bytes.
  auto pair = Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(to_hex(pair.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Ed25519Signature sig = pair.sign({});
  EXPECT_EQ(to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
            "595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(pair.public_key(), {}, sig));
  Ed25519Signature bad = sig;
  bad[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(pair.public_key(), {}, bad));
  EXPECT_FALSE(ed25519_verify(pair.public_key(), as_bytes("x"), sig));
  // The signature parameter is a view of any length, so a 63-byte one must yield false.
  EXPECT_FALSE(ed25519_verify(pair.public_key(), {}, ByteView(sig).first(63)));
}

TEST(Keys, GeneratedKeysDiffer) {
  auto a = Ed25519KeyPair::generate();
  auto b = Ed25519KeyPair::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  const auto sig = a.sign(as_bytes("hello"));
  EXPECT_TRUE(ed25519_verify(a.public_key(), as_bytes("hello"), sig));
  // Message and signature are unchanged here; only the key differs, so the result must depend on
  // the key.
  EXPECT_FALSE(ed25519_verify(b.public_key(), as_bytes("hello"), sig));
}

TEST(Keys, PublicKeyDecoderRefusesBadForms) {
  // Most rows differ from a good key in one respect. In the 31-byte row the length byte 1f matches
  // the data that follows, so only the key-size rule can refuse it, while the truncated row
  // announces 32 bytes and carries none.
  const struct {
    const char* why;
    const char* bytes;
  } cases[] = {
      {"no Data field", "0801"},
      {"no Type field", "12201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
      {"RSA type", "080012201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
      {"secp256k1 type", "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99"},
      {"31-byte Ed25519 key", "0801121f1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce2"},
      {"truncated", "08011220"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(decode_ed25519_public_key(hex(c.bytes)));
  }
  // Fields in the other order are still one key.
  auto reordered = decode_ed25519_public_key(
      hex("12201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e0801"));
  ASSERT_TRUE(reordered);
  // The encoder writes Type first, so a key read with its fields swapped comes out in the usual
  // 36-byte form.
  EXPECT_EQ(to_hex(encode_public_key(*reordered)), SPEC_PUBLIC_KEY);
}

// The byte after 12 is the Data length: 0x40 is 64 for seed and public key, 0x60 is 96 with the
// public key twice, and 0x20 is the bare seed. The value in other is a real public key, but of a
// different seed, so only the comparison with the derived key can refuse it.
TEST(Keys, PrivateKeyDecoderChecksThePublicHalf) {
  const std::string seed = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
  const std::string pub = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
  const std::string other = "d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c9778737";
  EXPECT_TRUE(decode_ed25519_private_key(hex("08011260" + seed + pub + pub))) << "older 96-byte form";
  EXPECT_FALSE(decode_ed25519_private_key(hex("08011240" + seed + other))) << "wrong public half";
  EXPECT_FALSE(decode_ed25519_private_key(hex("08011260" + seed + pub + other))) << "copies disagree";
  EXPECT_FALSE(decode_ed25519_private_key(hex("08011220" + seed))) << "seed only";
}

TEST(Keys, StoredKeyRoundTripsThroughTheExactForm) {
  for (int i = 0; i < 8; ++i) {
    const auto pair = Ed25519KeyPair::generate();
    const auto proto = pair.private_key_proto();
    // Four header bytes plus 64 bytes of Data make 68.
    ASSERT_EQ(proto.size(), ED25519_PRIVATE_KEY_PROTO_BYTES);
    const auto back = decode_ed25519_private_key_exact(proto.view());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->public_key(), pair.public_key());
    // Comparing the whole encoding covers the seed too, which the public-key check above does not
    // show directly.
    EXPECT_EQ(to_hex(back->private_key_proto().view()), to_hex(proto.view()));
  }
  auto spec = decode_ed25519_private_key_exact(hex(SPEC_PRIVATE_KEY));
  ASSERT_TRUE(spec);
  EXPECT_EQ(PeerId::from_public_key(spec->public_key_proto()).to_string(), SPEC_PEER_ID);
}

TEST(Keys, StoredKeyRefusesEveryTruncation) {
  const Bytes whole = hex(SPEC_PRIVATE_KEY);
  // The loop stops short of the full size, so it tries prefixes of 0 to 67 bytes; the complete 68
  // bytes are accepted in the round-trip test.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decode_ed25519_private_key_exact(ByteView(whole).first(n)));
  }
}

TEST(Keys, StoredKeyRefusesOtherForms) {
  const std::string seed = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
  const std::string pub = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
  const std::string other = "d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c9778737";
  // Several rows are still 68 bytes long, such as the swapped fields (2 + 64 + 2), so a length
  // check alone would let them through. The padded varint 81 00 also means 1, but in two bytes
  // where one is enough. The 96-byte row has matching copies, a form the general decoder accepts.
  const struct {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"wrong public half", "08011240" + seed + other},
      {"RSA type", "08001240" + seed + pub},
      {"secp256k1 type", "08021240" + seed + pub},
      {"one trailing byte", "08011240" + seed + pub + "00"},
      {"an unknown field after it", "08011240" + seed + pub + "1801"},
      {"a repeated Type after it", "08011240" + seed + pub + "0801"},
      {"older 96-byte form", "08011260" + seed + pub + pub},
      {"fields in the other order", "1240" + seed + pub + "0801"},
      {"a padded Type varint", "088100" + std::string("1240") + seed + pub},
      {"seed only", "08011220" + seed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(decode_ed25519_private_key_exact(hex(c.bytes)));
  }
}

}  // namespace
}  // namespace tarnwick::p2p
