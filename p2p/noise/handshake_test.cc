/*
 * Checks the bare XX state machine and its CipherState without any framing or libp2p payloads. Two
 * XxHandshake objects are driven in one process, with the roles of writer and reader swapping on
 * each message, and the results are compared with fixed vectors. Further tests damage, shorten or
 * misorder messages and expect a refusal. The last two work on CipherState directly, for its nonce
 * rules and its exact output.
 */
#include "p2p/noise/handshake.h"

#include <gtest/gtest.h>

#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using testing::to_hex;

// priv must hold at least 32 bytes: the span takes its pointer with a fixed length and does not
// look at priv.size().
X25519KeyPair key(const Bytes& priv) {
  return X25519KeyPair::from_private(std::span<const std::uint8_t, 32>(priv.data(), 32));
}

// The Noise_XX_25519_ChaChaPoly_SHA256 vector of the cacophony suite: three
// handshake messages with payloads, then three transport messages.
struct CacophonyMessage {
  // Both fields are hex text. For a handshake message, ciphertext is the complete Noise message,
  // including public keys and tags.
  const char* payload;
  const char* ciphertext;
};
const char* const PROLOGUE = "4a6f686e2047616c74";
const char* const INIT_STATIC = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
const char* const INIT_EPHEMERAL = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
const char* const RESP_STATIC = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
const char* const RESP_EPHEMERAL = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
// Indexes 0 to 2 are handshake messages and 3 to 5 transport messages; the loops below rely on
// that split. The first ciphertext ends with its payload in the clear, as no key exists at that
// point.
const CacophonyMessage MESSAGES[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b68aaa3"
     "629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d162c"
     "9326ad"},
    {"462e20412e20486179656b",
     "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea0d4ec82"
     "a286427402f113e4b6ae769a1d95941d49b25030"},
    {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
    {"4a65616e2d426170746973746520536179", "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
};

TEST(NoiseXx, MatchesCacophonyVector) {
  // Fixed ephemeral keys are what make the output reproducible; with fresh ones the ciphertexts
  // would differ on each run.
  XxHandshake initiator(NoiseRole::Initiator, key(hex(INIT_STATIC)), hex(PROLOGUE), key(hex(INIT_EPHEMERAL)));
  XxHandshake responder(NoiseRole::Responder, key(hex(RESP_STATIC)), hex(PROLOGUE), key(hex(RESP_EPHEMERAL)));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Even messages go from initiator to responder and odd ones back, the same parity rule as
    // my_turn().
    XxHandshake& writer = i % 2 == 0 ? initiator : responder;
    XxHandshake& reader = i % 2 == 0 ? responder : initiator;
    Bytes message, payload;
    ASSERT_TRUE(writer.write_message(hex(MESSAGES[i].payload), message));
    EXPECT_EQ(to_hex(message), MESSAGES[i].ciphertext);
    // The reader consumes the writer's actual output, so this checks that both sides derive the
    // same keys, while the comparison above pins the bytes.
    ASSERT_TRUE(reader.read_message(message, payload));
    EXPECT_EQ(to_hex(payload), MESSAGES[i].payload);
  }
  ASSERT_TRUE(initiator.complete());
  ASSERT_TRUE(responder.complete());
  // The file's handshake_hash field is not checked by the suites that ship
  // it and disagrees with them; every ciphertext above depends on h, so the
  // two sides agreeing is the check that matters here. The libp2p vector
  // pins the final h itself.
  EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());
  // Each static key crossed the wire encrypted, so these matches show that both read_static paths
  // recovered the right key.
  EXPECT_EQ(*responder.remote_static(), initiator.local_static());
  EXPECT_EQ(*initiator.remote_static(), responder.local_static());

  auto i_ciphers = initiator.split();
  auto r_ciphers = responder.split();
  for (int i = 3; i < 6; ++i) {
    SCOPED_TRACE(i);
    // After the handshake the responder speaks first in this vector.
    CipherState& send = i % 2 == 1 ? r_ciphers.send : i_ciphers.send;
    // The receiving cipher must belong to the other side: at i = 3 the responder sends and the
    // initiator receives, at i = 4 the reverse.
    CipherState& receive = i % 2 == 1 ? i_ciphers.receive : r_ciphers.receive;
    Bytes ct, pt;
    // The nonce is not passed in. Each cipher counts its own messages, so i = 5 is the second one
    // in the responder's direction and must follow i = 3 on the same objects.
    ASSERT_TRUE(send.encrypt_with_ad({}, hex(MESSAGES[i].payload), ct));
    EXPECT_EQ(to_hex(ct), MESSAGES[i].ciphertext);
    ASSERT_TRUE(receive.decrypt_with_ad({}, ct, pt));
    EXPECT_EQ(to_hex(pt), MESSAGES[i].payload);
  }
}

// Two fresh parties with random keys and an empty prologue, for tests that need a working
// handshake but no fixed bytes. Since a failure is permanent, each case builds its own.
struct Pair {
  XxHandshake initiator{NoiseRole::Initiator, X25519KeyPair::generate(), {}};
  XxHandshake responder{NoiseRole::Responder, X25519KeyPair::generate(), {}};
};

TEST(NoiseXx, TamperedMessagesFailTheHandshake) {
  // Flip one byte of each handshake message in turn; the reader must refuse
  // it (message 1 is plaintext, so its change shows up at message 2).
  for (int victim = 0; victim < 3; ++victim) {
    SCOPED_TRACE(victim);
    Pair p;
    bool failed = false;
    for (int i = 0; i < 3 && !failed; ++i) {
      XxHandshake& writer = i % 2 == 0 ? p.initiator : p.responder;
      XxHandshake& reader = i % 2 == 0 ? p.responder : p.initiator;
      Bytes message, payload;
      ASSERT_TRUE(writer.write_message(as_bytes("payload"), message));
      // With a 7-byte payload the messages are 39, 103 and 71 bytes, so the flipped indexes are
      // 19, 51 and 35. The first lies in the clear ephemeral key, the other two in the encrypted
      // static key with its tag.
      if (i == victim) message[message.size() / 2] ^= 0x80;
      // For victim 0 this read still succeeds, since nothing is authenticated yet. The two sides
      // then hold different hashes and DH results, and the initiator's next read fails.
      failed = !reader.read_message(message, payload);
    }
    EXPECT_TRUE(failed);
  }
}

TEST(NoiseXx, RefusesShortMessagesWrongTurnsAndLowOrderKeys) {
  {
    Pair p;
    Bytes out;
    EXPECT_FALSE(p.responder.write_message({}, out)) << "responder cannot speak first";
    EXPECT_TRUE(p.responder.failed());
  }
  {
    Pair p;
    Bytes out;
    // 31 bytes is one short of an X25519 key, so taking the ephemeral key fails.
    EXPECT_FALSE(p.responder.read_message(Bytes(31, 1), out)) << "ephemeral key cut short";
  }
  {
    Pair p;
    Bytes m0, m1, payload;
    ASSERT_TRUE(p.initiator.write_message({}, m0));
    ASSERT_TRUE(p.responder.read_message(m0, payload));
    ASSERT_TRUE(p.responder.write_message({}, m1));
    // The 32-byte ephemeral key stays whole, so ee still succeeds, but 40 bytes remain where the
    // encrypted static key needs 48.
    m1.resize(32 + 40);  // static key ciphertext cut short
    EXPECT_FALSE(p.initiator.read_message(m1, payload));
  }
  {
    // A low-order ephemeral key (all zeros) makes the DH output zero.
    Pair p;
    Bytes payload, m1;
    // Reading the first message involves no DH, so the zero key is accepted here; the refusal
    // comes when the responder computes ee for its reply.
    ASSERT_TRUE(p.responder.read_message(Bytes(32, 0), payload));
    EXPECT_FALSE(p.responder.write_message({}, m1));
  }
}

TEST(NoiseCipherState, NonceRulesHold) {
  // Both ciphers start from the same key at nonce 0, so a stands for the sender and b for the
  // receiver of one direction.
  core::Zeroizing<32> k;
  k.value().fill(7);
  CipherState a(k), b(k);
  Bytes c0, c1, out;
  ASSERT_TRUE(a.encrypt_with_ad({}, as_bytes("x"), c0));
  ASSERT_TRUE(a.encrypt_with_ad({}, as_bytes("x"), c1));
  EXPECT_NE(c0, c1) << "each message uses the next nonce";
  EXPECT_FALSE(b.decrypt_with_ad({}, c1, out)) << "out of order";
  EXPECT_EQ(b.nonce(), 0u) << "a failed decrypt keeps the nonce";
  ASSERT_TRUE(b.decrypt_with_ad({}, c0, out));
  ASSERT_TRUE(b.decrypt_with_ad({}, c1, out));
  // Decryption appends to out, so two one-byte messages give "xx"; the earlier failed attempt must
  // have left nothing behind.
  EXPECT_EQ(as_text(out), "xx");

  // Jumps to the last usable nonce: one more message goes out, then the counter stands at the
  // reserved value and encryption refuses.
  a.set_nonce(NOISE_MAX_NONCE - 1);
  Bytes last;
  EXPECT_TRUE(a.encrypt_with_ad({}, as_bytes("x"), last));
  EXPECT_FALSE(a.encrypt_with_ad({}, as_bytes("x"), last)) << "2^64-1 is reserved";
  b.set_nonce(NOISE_MAX_NONCE);
  EXPECT_FALSE(b.decrypt_with_ad({}, last, out));
}

TEST(NoiseCipherState, KnownAnswerForChaChaPolyNonceLayout) {
  // Transport message of the libp2p handshake vector: key k2, nonce 0 and 1,
  // plaintext the multistream header.
  core::Zeroizing<32> k;
  const Bytes key_bytes = hex("8f7940d18c652aa9f4346bf251c24912c88e5809346335d26238a14c3d76671f");
  std::copy(key_bytes.begin(), key_bytes.end(), k.value().begin());
  CipherState c(k);
  const Bytes plain = hex("132f6d756c746973747265616d2f312e302e300a");
  Bytes n0, n1;
  ASSERT_TRUE(c.encrypt_with_ad({}, plain, n0));
  // Nonce 0 is all zero bytes under any layout, so it takes this second message, at nonce 1, to
  // expose a counter in the wrong place or byte order.
  ASSERT_TRUE(c.encrypt_with_ad({}, plain, n1));
  EXPECT_EQ(to_hex(n0), "a5c164f05d0d49a2a19cbafacf1075eb602ba17201650f9cb0a90e21aa8056203fd5578f");
  EXPECT_EQ(to_hex(n1), "bf20fdfca255dad544d0df6ce6115e3a6d5a64d66220361b19719e8f5761138698119347");
}

}  // namespace
}  // namespace tarnwick::p2p
