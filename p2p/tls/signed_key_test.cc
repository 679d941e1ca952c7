/*
 * Tests the certificate extension that ties an identity key to a TLS certificate key: making it,
 * decoding its DER and verifying its signature. A published vector pins the format, while freshly
 * generated identities exercise the making side against the same certificate key. Decoder cases
 * use filler bytes and change only the structure; verifier cases keep the structure and spoil the
 * key or the signature, so a failure shows which layer gave way.
 */
#include "p2p/tls/signed_key.h"

#include <gtest/gtest.h>

#include "p2p/test_support.h"
#include "p2p/tls/der.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;

// From libp2p's TLS test vector 1: the certificate's key and its extension.
const Bytes VECTOR_SPKI = hex(
    "3059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a675"
    "6fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e");
const Bytes VECTOR_EXTENSION = hex(
    "3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb0"
    "8e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909");

TEST(SignedKey, VerifiesTheKnownVector) {
  const auto peer = verify_signed_key(VECTOR_EXTENSION, VECTOR_SPKI);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->peer.to_string(), "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv");
  // The extension opens with 30 68 (sequence, 104 bytes) and 04 24 (octet string, 36 bytes), so
  // the encoded key fills offsets 4 to 39.
  EXPECT_EQ(peer->public_key, Bytes(VECTOR_EXTENSION.begin() + 4, VECTOR_EXTENSION.begin() + 40));
}

TEST(SignedKey, MadeKeyRoundTripsAndBindsTheCertificateKey) {
  const auto identity = Ed25519KeyPair::generate();
  const Bytes extension = make_signed_key(identity, VECTOR_SPKI);
  const auto peer = verify_signed_key(extension, VECTOR_SPKI);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->peer, PeerId::from_public_key(identity.public_key_proto()));
  // The same extension on another certificate key proves nothing.
  Bytes other_spki = VECTOR_SPKI;
  // One flipped bit keeps the length, so only the signed input differs.
  other_spki.back() ^= 1;
  EXPECT_FALSE(verify_signed_key(extension, other_spki));
}

TEST(SignedKey, DecoderRefusesMalformedExtensions) {
  // Filler in the real sizes: 2 + 36 + 2 + 64 gives 104 bytes of fields, still a one-byte length.
  const Bytes key(36, 0x01), sig(64, 0x02);
  Bytes fields;
  der::append_element(fields, der::TAG_OCTET_STRING, key);
  der::append_element(fields, der::TAG_OCTET_STRING, sig);
  Bytes extra = fields;
  der::append_element(extra, der::TAG_OCTET_STRING, sig);
  Bytes one_field;
  der::append_element(one_field, der::TAG_OCTET_STRING, key);

  auto seq = [](ByteView contents) {
    Bytes out;
    der::append_element(out, der::TAG_SEQUENCE, contents);
    return out;
  };
  const Bytes good = seq(fields);
  // Without this check the refusals below could all pass because the base itself was bad.
  ASSERT_TRUE(decode_signed_key(good));
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes long_form = good;  // 0x30 0x81 0x68: the short form was required
  long_form.insert(long_form.begin() + 1, 0x81);
  Bytes indefinite = good;
  // 0x80 as a length byte is BER's indefinite form, which DER forbids.
  indefinite[1] = 0x80;
  Bytes bit_strings = good;  // the first draft's BIT STRING fields
  // Index 2 is the first field's tag, right after the outer tag and length.
  bit_strings[2] = 0x03;
  // Both lengths still count the dropped byte.
  Bytes truncated(good.begin(), good.end() - 1);

  const std::pair<const char*, Bytes> bad[] = {
      {"empty", {}},
      {"trailing byte", trailing},
      {"long-form length below 128", long_form},
      {"indefinite length", indefinite},
      {"BIT STRING instead of OCTET STRING", bit_strings},
      {"truncated", truncated},
      {"a third field", seq(extra)},
      {"no signature", seq(one_field)},
      {"not a sequence", fields},
  };
  for (const auto& [why, bytes] : bad) {
    SCOPED_TRACE(why);
    EXPECT_FALSE(decode_signed_key(bytes));
  }
}

TEST(SignedKey, RefusesOtherKeyTypesAndBadSignatures) {
  const auto identity = Ed25519KeyPair::generate();
  // This signature is right for this certificate key, so each case below spoils one thing only.
  const auto signature = identity.sign(signed_key_input(VECTOR_SPKI));
  Bytes flipped(signature.begin(), signature.end());
  flipped[10] ^= 0x40;
  Bytes ecdsa_key = identity.public_key_proto();
  // Byte 0 is the field tag 08 and byte 1 its value, the key type; the key bytes stay as they
  // were.
  ecdsa_key[1] = static_cast<std::uint8_t>(KeyType::Ecdsa);
  const Bytes short_signature(signature.begin(), signature.end() - 1);

  const std::pair<const char*, Bytes> bad[] = {
      {"signature altered", encode_signed_key(identity.public_key_proto(), flipped)},
      {"signature cut short", encode_signed_key(identity.public_key_proto(), short_signature)},
      {"not an Ed25519 key", encode_signed_key(ecdsa_key, signature)},
      {"signed by another key", encode_signed_key(Ed25519KeyPair::generate().public_key_proto(), signature)},
  };
  for (const auto& [why, bytes] : bad) {
    SCOPED_TRACE(why);
    EXPECT_FALSE(verify_signed_key(bytes, VECTOR_SPKI));
  }
}

}  // namespace
}  // namespace tarnwick::p2p
