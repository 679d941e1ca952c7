/*
 * Checks that a peer id is derived from an encoded public key, printed and parsed back without
 * changing its bytes. Published examples tie the binary and text forms together, and keys of 42
 * and 43 bytes mark the switch from embedding to hashing. The remaining tests cover refused text
 * and use as a key in hashed containers.
 */
#include "p2p/identity/peer_id.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "p2p/identity/keys.h"
#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using testing::to_hex;

TEST(PeerId, DerivesFromPublicKeys) {
  const struct {
    const char* key;
    const char* text;
  } cases[] = {
      // the published libp2p peer-id test key.
      {"080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
       "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
      // The Ed25519 example of the text PeerId RFC.
      {"080112202ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc613ea859c37eb1336b",
       "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PeerId id = PeerId::from_public_key(hex(c.key));
    EXPECT_EQ(id.to_string(), c.text);
    // 00 is the identity multihash code and 24 is the length, 36, so the id is the key encoding
    // with two bytes in front.
    EXPECT_EQ(to_hex(id.bytes()), std::string("0024") + c.key);
    auto parsed = PeerId::parse(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, id);
  }
}

TEST(PeerId, HashesKeysLongerThan42Bytes) {
  // 43 bytes is the first length to be hashed. The id is then 12 (sha2-256), 20 (32 bytes) and the
  // digest, 34 bytes in all. The filler is no real key, so the derivation must not depend on
  // decoding it.
  const Bytes long_key(43, 0xab);
  const PeerId id = PeerId::from_public_key(long_key);
  ASSERT_EQ(id.bytes().size(), 34u);
  EXPECT_EQ(id.bytes()[0], 0x12);
  EXPECT_EQ(id.bytes()[1], 0x20);
  EXPECT_EQ(id.to_string().substr(0, 2), "Qm");
  const Bytes short_key(42, 0xab);
  EXPECT_EQ(PeerId::from_public_key(short_key).bytes()[0], 0x00);
}

TEST(PeerId, ParsesCidFormsToTheSameId) {
  const struct {
    const char* base58;
    const char* cid;
  } cases[] = {
      // Examples of the text PeerId RFC: a hashed key and an inlined Ed25519 key.
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe"},
      {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       "bafzaajaiaejcal72gwuz2or47oyxxn6b3rkwdmmkrxgkjxzy3rqt5kczyn7lcm3l"},
      {"12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
       "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base58);
    auto a = PeerId::parse(c.base58);
    auto b = PeerId::parse(c.cid);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
    // An id does not remember which text form it came from; printing gives base58 even after
    // parsing a CID.
    EXPECT_EQ(b->to_string(), c.base58);
  }
}

TEST(PeerId, RefusesTextThatIsNotAPeerId) {
  // The upper-case row is a CID accepted in the test above with only its case changed: the prefix
  // b stands for lower-case base32.
  const struct {
    const char* why;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"base58 of a non-multihash", "2g"},
      {"truncated Ed25519 id", "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p"},
      {"CID with the wrong codec (dag-pb)", "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi"},
      {"upper-case multibase", "BAFZAAJAIAEJCAHWR5D5OFRFBIS4L5D6UWR57HU5TJODRYPFM6YAQ6DSC2R2PZYT6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(PeerId::parse(c.text));
  }
}

TEST(PeerId, ComparesAndHashesByBytes) {
  auto a = Ed25519KeyPair::generate();
  auto b = Ed25519KeyPair::generate();
  const PeerId ia = PeerId::from_public_key(a.public_key_proto());
  const PeerId ib = PeerId::from_public_key(b.public_key_proto());
  // Two of the three ids come from the same key through separate calls, so equality and hash must
  // both go by content for the set to end up with two entries.
  std::unordered_set<PeerId> set{ia, ib, PeerId::from_public_key(a.public_key_proto())};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(ia, ib);
  EXPECT_EQ(ia.to_string().substr(0, 8), "12D3KooW");
}

}  // namespace
}  // namespace tarnwick::p2p
