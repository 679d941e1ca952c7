/*
 * Checks the Noise channel by wiring an initiator and a responder together in memory, moving each
 * side's output into the other's on_bytes(). A run with fixed keys is compared with known bytes;
 * other runs vary the read sizes, join transport data to the last handshake message, forge
 * identities and tamper with frames. The forging test drives a bare XxHandshake as the initiator,
 * while the others use NoiseHandshake on both sides.
 */
#include "p2p/noise/secure_channel.h"

#include <gtest/gtest.h>

#include <functional>

#include "p2p/multistream/multistream.h"
#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using testing::to_hex;

X25519KeyPair x25519(std::uint8_t fill) {
  const Bytes priv(32, fill);
  return X25519KeyPair::from_private(std::span<const std::uint8_t, 32>(priv.data(), 32));
}

// The seed must hold at least 32 bytes: the span takes its length from the constant, not from the
// vector.
Ed25519KeyPair ed25519(const Bytes& seed) {
  return Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

const Bytes RELAY_SEED = hex("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d");
const Bytes CLIENT_SEED(32, 0x11);

// A deterministic libp2p handshake (fixed X25519 keys; Ed25519 signatures are
// deterministic), cross-checked with js-libp2p's Noise and an independent
// implementation.
constexpr const char* RESPONDER_PAYLOAD =
    "0a24080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e1240ba31f4f7ea12a8bada15fba84f9e68b7"
    "85772d5b70851f88e4d290577db75d6b58104af9d95761c18aebd1efb88d9141db90e4204f5a25b6250db89ea308e805";
constexpr const char* INITIATOR_PAYLOAD =
    "0a2408011220d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c9778737124022f22dd60c699541b12f3cfb20f9e62b"
    "485f9172ed41a79f410b234c89e082a4e968faac98b034f5f3d38138bcfffde03fdac3060f959e56f909ed1b52e2ff04";
constexpr const char* MSG1 = "ac01b2209e86354fb853237b5de0f4fab13c7fcbf433a61c019369617fecf10b";
constexpr const char* MSG2 =
    "ce8d3ad1ccb633ec7b70c17814a5c76ecd029685050d344745ba05870e587d594e07fee4c46f48dd8a315a43cc0c74631f0c3efccc1e310c"
    "0dfe496afdcdbd9f05577c51ffdcd96cb6df665e0d2f2f8b51598dc9ac33338ca7bc53010b2194e07734a9fba062607a322597c068442a49"
    "53c63004b2bd2d6d8404bb60438962d8f89756e71911684f3d794d39f26fcb09824570782b3cd19fec2e9552909190abe0c49008728487df"
    "cb7b179e0f6e3ba040b4fd1dba9f9d5795e1a266164024b1950112cac4dfe843";
constexpr const char* MSG3 =
    "91b2038b799a056f5e2fe1e597dd7dcdd24a39e4b84e2987cb8dbbc1a169297fb9d0977a3f7f56fb82d365b57973e7449d81cbdbd64d8dc1"
    "2fb43d35e424fa87521329f3152177b0debea65031b1133759953123671cc175a672bb19a542f9d944764e9df3a767d4a96abfca9c7f4c22"
    "08511b6e252cb28d0d19d8759e17f40321403b0bc17b3dfa1293950fbbd8314ae7156a8ec546a655e759099d1a1213051dfacc3369119039";
constexpr const char* FINAL_H = "720e9306215686cd8bfbd3da0825e323d22c804e3739129cd1f1c99890a549d5";

// Members are initialized in declaration order, so the identities have to stay above the
// credentials that sign with them. Handshakes keep a reference to the credentials, so a Peers is
// declared before them.
struct Peers {
  Ed25519KeyPair relay_identity = ed25519(RELAY_SEED);
  Ed25519KeyPair client_identity = ed25519(CLIENT_SEED);
  NoiseCredentials relay{relay_identity, x25519(0x01)};
  NoiseCredentials client{client_identity, x25519(0x03)};
};

TEST(NoiseChannel, MatchesTheLibp2pVectorByteForByte) {
  Peers p;
  EXPECT_EQ(to_hex(p.relay.payload()), RESPONDER_PAYLOAD);
  EXPECT_EQ(to_hex(p.client.payload()), INITIATOR_PAYLOAD);
  // Without a fixed ephemeral key the messages would differ in each run and could not be compared.
  NoiseHandshake responder(NoiseRole::Responder, p.relay, std::nullopt, x25519(0x02));
  NoiseHandshake initiator(NoiseRole::Initiator, p.client, PeerId::from_public_key(p.relay_identity.public_key_proto()),
                           x25519(0x04));
  EXPECT_TRUE(responder.start().empty());
  const Bytes m1 = initiator.start();
  // 0020 is 32 bytes, the bare ephemeral key: the empty payload is not encrypted yet and adds no
  // tag.
  EXPECT_EQ(to_hex(m1), std::string("0020") + MSG1);
  EXPECT_EQ(responder.on_bytes(m1), NoiseHandshake::Status::InProgress);
  const Bytes m2 = responder.take_output();
  // 00c8 is 200 bytes: 32 for the ephemeral key, 48 for the static key with its tag, and 120 for
  // the 104-byte payload with its tag.
  EXPECT_EQ(to_hex(m2), std::string("00c8") + MSG2);
  EXPECT_EQ(initiator.on_bytes(m2), NoiseHandshake::Status::Done);
  const Bytes m3 = initiator.take_output();
  // 00a8 is 168 bytes: the layout of message 2 without an ephemeral key, so 48 + 120.
  EXPECT_EQ(to_hex(m3), std::string("00a8") + MSG3);
  EXPECT_EQ(responder.on_bytes(m3), NoiseHandshake::Status::Done);

  EXPECT_EQ(to_hex(responder.handshake_hash()), FINAL_H);
  EXPECT_EQ(to_hex(initiator.handshake_hash()), FINAL_H);
  EXPECT_EQ(responder.remote_peer().to_string(), "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz");
  EXPECT_EQ(initiator.remote_peer().to_string(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");

  // First transport frames in each direction carry the multistream header.
  NoiseTransport r = responder.take_transport();
  NoiseTransport i = initiator.take_transport();
  const Bytes header = encode_multistream_message(MULTISTREAM_HEADER);
  Bytes r_out, i_out;
  ASSERT_TRUE(r.seal(header, r_out));
  ASSERT_TRUE(i.seal(header, i_out));
  // Both frames hold 0x24 = 36 bytes, a 20-byte header and a 16-byte tag. The same plaintext
  // differs on the wire because each direction has its own key.
  EXPECT_EQ(to_hex(r_out), "0024a5c164f05d0d49a2a19cbafacf1075eb602ba17201650f9cb0a90e21aa8056203fd5578f");
  EXPECT_EQ(to_hex(i_out), "00249536562201e2a7dbfeb7a064e23ae16eaed72f4ebc489e8ed692e1934a05007235d842ae");
  Bytes plain;
  ASSERT_TRUE(i.open(r_out, plain));
  EXPECT_EQ(plain, header);
}

// Runs a handshake with both sides' output fed to the other in chunks of `step` bytes.
void run_in_chunks(NoiseHandshake& initiator, NoiseHandshake& responder, std::size_t step) {
  Bytes to_responder = initiator.start();
  Bytes to_initiator;
  // The three framed messages come to 34 + 202 + 170 = 406 bytes and each round moves at least
  // one, so the round limit is reached only if the exchange does not settle.
  for (int rounds = 0; rounds < 10000 && (!to_responder.empty() || !to_initiator.empty()); ++rounds) {
    const std::size_t a = std::min(step, to_responder.size());
    responder.on_bytes(ByteView(to_responder).first(a));
    to_responder.erase(to_responder.begin(), to_responder.begin() + static_cast<std::ptrdiff_t>(a));
    append(to_initiator, responder.take_output());
    const std::size_t b = std::min(step, to_initiator.size());
    initiator.on_bytes(ByteView(to_initiator).first(b));
    to_initiator.erase(to_initiator.begin(), to_initiator.begin() + static_cast<std::ptrdiff_t>(b));
    append(to_responder, initiator.take_output());
  }
}

TEST(NoiseChannel, CompletesWhateverTheReadSizes) {
  // A step of 1 splits even the two-byte length, 7 and 100 cut inside messages, and 70000 delivers
  // each message whole.
  for (std::size_t step : {1u, 7u, 100u, 70000u}) {
    SCOPED_TRACE(step);
    Peers p;
    NoiseHandshake responder(NoiseRole::Responder, p.relay);
    NoiseHandshake initiator(NoiseRole::Initiator, p.client);
    run_in_chunks(initiator, responder, step);
    ASSERT_EQ(responder.status(), NoiseHandshake::Status::Done);
    ASSERT_EQ(initiator.status(), NoiseHandshake::Status::Done);
    EXPECT_EQ(responder.remote_peer(), PeerId::from_public_key(p.client_identity.public_key_proto()));
  }
}

TEST(NoiseChannel, KeepsEarlyTransportBytesAsLeftover) {
  Peers p;
  NoiseHandshake responder(NoiseRole::Responder, p.relay);
  NoiseHandshake initiator(NoiseRole::Initiator, p.client);
  responder.on_bytes(initiator.start());
  // The initiator is Done as soon as it has written message 3, so it can seal data before the
  // responder has read that message.
  ASSERT_EQ(initiator.on_bytes(responder.take_output()), NoiseHandshake::Status::Done);
  Bytes wire = initiator.take_output();
  NoiseTransport i = initiator.take_transport();
  ASSERT_TRUE(i.seal(as_bytes("early data"), wire));  // sent in the same write as message 3
  ASSERT_EQ(responder.on_bytes(wire), NoiseHandshake::Status::Done);
  NoiseTransport r = responder.take_transport();
  Bytes plain;
  // on_bytes() stopped at message 3 and kept the sealed frame as leftover; the new transport has
  // not seen it, so it is opened from there.
  ASSERT_TRUE(r.open(responder.take_leftover(), plain));
  EXPECT_EQ(as_text(plain), "early data");
}

TEST(NoiseChannel, RefusesForgedIdentities) {
  // A rogue initiator built from the bare XX machine, so it can send payloads
  // an honest NoiseHandshake never would.
  auto client = ed25519(CLIENT_SEED);
  auto sign_static = [&](const X25519PublicKey& key) {
    Bytes msg;
    append(msg, NOISE_STATIC_KEY_DOMAIN);
    append(msg, key);
    const auto sig = client.sign(msg);
    return Bytes(sig.begin(), sig.end());
  };
  const X25519KeyPair other = X25519KeyPair::generate();
  const struct {
    const char* why;
    std::function<Bytes(const X25519PublicKey& my_static)> payload;
  } cases[] = {
      {"signature over another static key",
       [&](const X25519PublicKey&) {
         return encode_noise_payload({client.public_key_proto(), sign_static(other.public_key)});
       }},
      {"signature by another identity",
       [&](const X25519PublicKey& s) {
         auto stranger = Ed25519KeyPair::generate();
         return encode_noise_payload({stranger.public_key_proto(), sign_static(s)});
       }},
      {"RSA identity key",
       [&](const X25519PublicKey& s) {
         Bytes rsa = client.public_key_proto();
         // Byte 1 is the value of the key type field, where libp2p uses 0 for RSA and 1 for
         // Ed25519. The signature still fits the static key, so the type alone has to cause the
         // refusal.
         rsa[1] = 0x00;
         return encode_noise_payload({rsa, sign_static(s)});
       }},
      {"no signature", [&](const X25519PublicKey&) { return hex("0a0408011200"); }},
      {"not a protobuf", [&](const X25519PublicKey&) { return hex("ffffffff"); }},
  };
  // In each case the rogue completes a proper XX exchange, so message 3 decrypts and the failure
  // comes from verify_remote().
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Peers p;
    NoiseHandshake responder(NoiseRole::Responder, p.relay);
    XxHandshake rogue(NoiseRole::Initiator, X25519KeyPair::generate(), {});
    Bytes m1, m3, payload;
    ASSERT_TRUE(rogue.write_message({}, m1));
    Bytes framed;
    append_noise_frame(framed, m1);
    responder.on_bytes(framed);
    Bytes reply = responder.take_output();
    // The bare XX machine takes unframed messages, so the two length bytes are skipped.
    ASSERT_TRUE(rogue.read_message(ByteView(reply).subspan(2), payload));
    ASSERT_TRUE(rogue.write_message(c.payload(rogue.local_static()), m3));
    framed.clear();
    append_noise_frame(framed, m3);
    EXPECT_EQ(responder.on_bytes(framed), NoiseHandshake::Status::Failed);
  }
}

TEST(NoiseChannel, DialerRefusesAnUnexpectedPeer) {
  Peers p;
  NoiseHandshake responder(NoiseRole::Responder, p.relay);
  const PeerId someone_else = PeerId::from_public_key(Ed25519KeyPair::generate().public_key_proto());
  // The responder is honest and its signature holds; only the comparison with expected_remote
  // fails.
  NoiseHandshake initiator(NoiseRole::Initiator, p.client, someone_else);
  responder.on_bytes(initiator.start());
  EXPECT_EQ(initiator.on_bytes(responder.take_output()), NoiseHandshake::Status::Failed);
  EXPECT_TRUE(initiator.take_output().empty()) << "no third message to an impostor";
}

TEST(NoiseChannel, TransportSplitsLargeWritesAndRejectsTampering) {
  Peers p;
  NoiseHandshake responder(NoiseRole::Responder, p.relay);
  NoiseHandshake initiator(NoiseRole::Initiator, p.client);
  run_in_chunks(initiator, responder, 100000);
  NoiseTransport i = initiator.take_transport();
  NoiseTransport r = responder.take_transport();
  Bytes big(150000);
  // 7 is odd, so the pattern repeats only every 256 bytes. A full chunk of 65519 bytes is not a
  // multiple of 256, so swapped chunks would show.
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<std::uint8_t>(k * 7);
  Bytes wire;
  ASSERT_TRUE(i.seal(big, wire));
  // 150000 = 65519 + 65519 + 18962, and each frame adds 2 length bytes and a 16-byte tag, 54 in
  // all.
  EXPECT_EQ(wire.size(), big.size() + 3 * (2 + NOISE_TAG_BYTES)) << "three frames";
  Bytes plain;
  // 1000 bytes fall short of the first frame, so the reader holds them and the next call completes
  // it.
  ASSERT_TRUE(r.open(ByteView(wire).first(1000), plain));
  EXPECT_TRUE(plain.empty()) << "nothing before a whole frame";
  ASSERT_TRUE(r.open(ByteView(wire).subspan(1000), plain));
  EXPECT_EQ(plain, big);

  Bytes more;
  ASSERT_TRUE(i.seal(as_bytes("next"), more));
  // Byte 5 is the last of the four ciphertext bytes after the length, so the frame is still
  // complete and fails at decryption.
  more[5] ^= 1;
  EXPECT_FALSE(r.open(more, plain));
  // A length of 0 still forms a frame, which reaches decryption without room for the 16-byte tag.
  Bytes empty_frame = hex("0000");
  EXPECT_FALSE(r.open(empty_frame, plain)) << "a frame without a tag";
}

}  // namespace
}  // namespace tarnwick::p2p
