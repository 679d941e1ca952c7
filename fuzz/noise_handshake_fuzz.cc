// The libp2p Noise handshake: our responder and initiator against arbitrary
// bytes, and against a genuine XX peer whose payloads and frames the input
// chooses, so the fuzzer gets past the first message and the decryption of
// the later ones and reaches the payload decoding and identity checks.
//
// Input: mode byte, then per mode (see the functions below).
//   mode % 5 == 0: responder fed raw bytes       1: initiator fed raw bytes
//   2: responder against a genuine initiator     3: initiator against a genuine responder
//   4: the frame reader, whole and in chunks
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "p2p/noise/frame.h"

using namespace tarnwick::p2p;
using fuzz::FuzzReader;
using fuzz::NoisePeers;

namespace {

// The largest message 2 we send: e, encrypted s, encrypted payload.
constexpr std::size_t MAX_RESPONDER_OUTPUT = 2 + 32 + 48 + 200;

Bytes frame(ByteView body) {
  Bytes out;
  append_noise_frame(out, body);
  return out;
}

// Feeds the stream in chunks; once the handshake has ended, the machine must
// ignore further bytes and say nothing more.
NoiseHandshake::Status feed(NoiseHandshake& hs, ByteView stream, std::uint8_t seed, Bytes& output) {
  for (ByteView piece : fuzz::chunks(stream, seed)) {
    const auto before = hs.status();
    const auto after = hs.on_bytes(piece);
    const Bytes out = hs.take_output();
    if (before != NoiseHandshake::Status::InProgress) {
      FUZZ_CHECK(after == before && out.empty());
    }
    append(output, out);
  }
  return hs.status();
}

// Splits framed output into its frames; the output must be whole frames.
std::vector<Bytes> frames_of(ByteView output) {
  std::vector<Bytes> out;
  NoiseFrameReader reader;
  while (reader.next(output)) out.push_back(reader.frame());
  FUZZ_CHECK(reader.pending() == 0);
  return out;
}

void fuzz_raw(NoiseRole role, FuzzReader& in) {
  const NoisePeers& p = NoisePeers::get();
  const std::uint8_t seed = in.u8();
  NoiseHandshake hs(role, role == NoiseRole::Responder ? p.relay : p.client, std::nullopt, fuzz::fixed_x25519(0x02));
  Bytes output = hs.start();
  const auto status = feed(hs, in.rest(), seed, output);
  // Only a transcript made with the genuine peer's keys (a seed) can complete
  // the handshake, and then it must name that peer.
  if (status == NoiseHandshake::Status::Done)
    FUZZ_CHECK(hs.remote_peer() == (role == NoiseRole::Responder ? p.client_peer : p.relay_peer));
  if (role == NoiseRole::Responder) FUZZ_CHECK(output.size() <= MAX_RESPONDER_OUTPUT);
  frames_of(output);
}

enum class PayloadKind { Genuine, Raw, ForgedSignature, Appended, ForgedKey, OtherStaticKey, Count };

// The payload a peer sends: its own, or one built from the fuzz bytes.
Bytes make_payload(PayloadKind kind, const NoiseCredentials& own, const NoiseCredentials& other, ByteView fuzz) {
  const auto genuine = decode_noise_payload(own.payload());
  FUZZ_CHECK(genuine);
  switch (kind) {
    case PayloadKind::Genuine: return own.payload();
    case PayloadKind::Raw: return Bytes(fuzz.begin(), fuzz.end());
    case PayloadKind::ForgedSignature:
      return encode_noise_payload({genuine->identity_key, Bytes(fuzz.begin(), fuzz.end())});
    case PayloadKind::Appended: return fuzz::concat(own.payload(), fuzz);
    case PayloadKind::ForgedKey: return encode_noise_payload({Bytes(fuzz.begin(), fuzz.end()), genuine->identity_sig});
    case PayloadKind::OtherStaticKey: return other.payload();  // signs a different static key
    case PayloadKind::Count: break;
  }
  return {};
}

struct Tamper {
  int message = 0;  // 0: none, else the handshake message (1..3) to corrupt
  std::uint16_t position = 0;
  std::uint8_t mask = 0x80;

  void apply(int msg, Bytes& framed) const {
    if (msg != message || framed.empty()) return;
    framed[position % framed.size()] ^= mask;
  }
};

Tamper read_tamper(FuzzReader& in) {
  Tamper t;
  t.message = in.u8() % 4;
  t.position = in.u16();
  t.mask = in.u8();
  if (t.mask == 0) t.mask = 0x80;
  return t;
}

// After a completed handshake both sides must hold matching transports.
void check_transports(NoiseTransport a, NoiseTransport b) {
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  for (int i = 0; i < 2; ++i) {
    Bytes wire, plain;
    FUZZ_CHECK(a.seal(hello, wire));
    FUZZ_CHECK(b.open(wire, plain) && plain == hello);
    std::swap(a, b);
  }
}

// Checks what a completed handshake claims about the peer against the payload sent.
void check_identity(const NoiseHandshake& hs, ByteView payload, const NoiseCredentials& sender,
                    const X25519PublicKey& sender_static) {
  const auto decoded = decode_noise_payload(payload);
  FUZZ_CHECK(decoded);
  FUZZ_CHECK(hs.remote_identity_key() == decoded->identity_key);
  FUZZ_CHECK(hs.remote_peer() == PeerId::from_public_key(decoded->identity_key));
  const auto key = decode_ed25519_public_key(decoded->identity_key);
  FUZZ_CHECK(key);
  Bytes signed_input;
  append(signed_input, NOISE_STATIC_KEY_DOMAIN);
  append(signed_input, sender_static);
  FUZZ_CHECK(ed25519_verify(*key, signed_input, decoded->identity_sig));
  // Ed25519 signatures are deterministic and libsodium refuses malleated
  // ones: the sender's own key can only have signed with its own signature.
  const auto genuine = decode_noise_payload(sender.payload());
  if (decoded->identity_key == genuine->identity_key) FUZZ_CHECK(decoded->identity_sig == genuine->identity_sig);
}

// Input: payload kinds, tamper, seed, payload lengths, then payload bytes and trailing bytes.
void fuzz_responder_vs_genuine(FuzzReader& in) {
  const NoisePeers& p = NoisePeers::get();
  const bool payload1 = in.u8() & 1;
  const auto kind3 = static_cast<PayloadKind>(in.u8() % static_cast<int>(PayloadKind::Count));
  const Tamper tamper = read_tamper(in);
  const std::uint8_t seed = in.u8();
  const std::uint16_t len1 = in.u16();
  const std::uint16_t len3 = in.u16();
  const ByteView fuzz1 = in.bytes(payload1 ? len1 : 0);
  const ByteView fuzz3 = in.bytes(len3);
  const ByteView trailing = in.rest();

  NoiseHandshake responder(NoiseRole::Responder, p.relay, std::nullopt, fuzz::fixed_x25519(0x02));
  XxHandshake initiator(NoiseRole::Initiator, p.client.static_key(), {}, fuzz::fixed_x25519(0x04));
  FUZZ_CHECK(responder.start().empty());

  Bytes message1;
  if (!initiator.write_message(fuzz1, message1)) return;  // too large to send
  Bytes wire1 = frame(message1);
  tamper.apply(1, wire1);
  Bytes output;
  const auto status1 = feed(responder, wire1, seed, output);
  FUZZ_CHECK(status1 != NoiseHandshake::Status::Done);
  if (tamper.message != 1) FUZZ_CHECK(status1 == NoiseHandshake::Status::InProgress);
  if (status1 != NoiseHandshake::Status::InProgress) return;
  const auto frames = frames_of(output);
  if (tamper.message == 1 && frames.size() != 1) return;  // a longer length prefix: still waiting
  FUZZ_CHECK(frames.size() == 1);

  Bytes wire2 = frame(frames[0]);
  tamper.apply(2, wire2);
  NoiseFrameReader reader;
  ByteView w2 = wire2;
  Bytes payload2;
  if (!reader.next(w2) || !initiator.read_message(reader.frame(), payload2)) {
    FUZZ_CHECK(tamper.message != 0);
    return;
  }
  if (tamper.message == 0) FUZZ_CHECK(payload2 == p.relay.payload());

  const Bytes payload3 = make_payload(kind3, p.client, p.relay, fuzz3);
  Bytes message3;
  if (!initiator.write_message(payload3, message3)) return;
  Bytes wire3 = frame(message3);
  tamper.apply(3, wire3);
  append(wire3, trailing);
  const auto status3 = feed(responder, wire3, seed, output);
  if (status3 != NoiseHandshake::Status::Done) {
    FUZZ_CHECK(!(tamper.message == 0 && kind3 == PayloadKind::Genuine));
    return;
  }
  FUZZ_CHECK(tamper.message == 0 && kind3 != PayloadKind::OtherStaticKey);
  FUZZ_CHECK(frames_of(output).size() == 1);  // nothing said after message 2
  check_identity(responder, payload3, p.client, p.client.static_key().public_key);
  if (kind3 == PayloadKind::Genuine) FUZZ_CHECK(responder.remote_peer() == p.client_peer);
  FUZZ_CHECK(responder.handshake_hash() == initiator.handshake_hash());
  FUZZ_CHECK(responder.take_leftover() == Bytes(trailing.begin(), trailing.end()));
  auto ciphers = initiator.split();
  check_transports(NoiseTransport(std::move(ciphers.send), std::move(ciphers.receive)), responder.take_transport());
}

// Input: payload kind, expected peer, tamper, seed, payload length, then payload bytes and trailing bytes.
void fuzz_initiator_vs_genuine(FuzzReader& in) {
  const NoisePeers& p = NoisePeers::get();
  const auto kind2 = static_cast<PayloadKind>(in.u8() % static_cast<int>(PayloadKind::Count));
  const int expect = in.u8() % 3;  // 0: anyone, 1: the relay, 2: somebody else
  const Tamper tamper = read_tamper(in);
  const std::uint8_t seed = in.u8();
  const ByteView fuzz2 = in.bytes(in.u16());
  const ByteView trailing = in.rest();

  std::optional<PeerId> expected;
  if (expect == 1) expected = p.relay_peer;
  if (expect == 2) expected = p.client_peer;
  NoiseHandshake initiator(NoiseRole::Initiator, p.client, expected, fuzz::fixed_x25519(0x04));
  XxHandshake responder(NoiseRole::Responder, p.relay.static_key(), {}, fuzz::fixed_x25519(0x02));

  const Bytes wire1 = initiator.start();
  const auto frames1 = frames_of(wire1);
  FUZZ_CHECK(frames1.size() == 1 && frames1[0].size() == X25519_KEY_BYTES);
  Bytes payload1;
  FUZZ_CHECK(responder.read_message(frames1[0], payload1) && payload1.empty());

  const Bytes payload2 = make_payload(kind2, p.relay, p.client, fuzz2);
  Bytes message2;
  if (!responder.write_message(payload2, message2)) return;
  Bytes wire2 = frame(message2);
  tamper.apply(2, wire2);
  append(wire2, trailing);
  Bytes output;
  const auto status = feed(initiator, wire2, seed, output);
  const bool should_pass = (tamper.message == 0 || tamper.message == 1 || tamper.message == 3) &&
                           kind2 == PayloadKind::Genuine && expect != 2;
  if (status != NoiseHandshake::Status::Done) {
    FUZZ_CHECK(!should_pass);
    FUZZ_CHECK(output.empty());
    return;
  }
  FUZZ_CHECK(tamper.message != 2 && kind2 != PayloadKind::OtherStaticKey && expect != 2);
  check_identity(initiator, payload2, p.relay, p.relay.static_key().public_key);
  if (expected) FUZZ_CHECK(initiator.remote_peer() == *expected);
  FUZZ_CHECK(initiator.take_leftover() == Bytes(trailing.begin(), trailing.end()));

  // Message 3 must be one frame that the genuine responder accepts.
  const auto frames3 = frames_of(output);
  FUZZ_CHECK(frames3.size() == 1);
  Bytes payload3;
  FUZZ_CHECK(responder.read_message(frames3[0], payload3));
  FUZZ_CHECK(payload3 == p.client.payload());
  FUZZ_CHECK(responder.complete() && responder.handshake_hash() == initiator.handshake_hash());
  auto ciphers = responder.split();
  check_transports(initiator.take_transport(), NoiseTransport(std::move(ciphers.send), std::move(ciphers.receive)));
}

std::vector<Bytes> all_frames(const std::vector<ByteView>& pieces, std::size_t& pending) {
  NoiseFrameReader reader;
  std::vector<Bytes> out;
  for (ByteView piece : pieces) {
    while (reader.next(piece)) out.push_back(reader.frame());
    FUZZ_CHECK(piece.empty());
    FUZZ_CHECK(reader.pending() <= 2 + NOISE_MAX_FRAME_BYTES);
  }
  pending = reader.pending();
  return out;
}

void fuzz_frames(FuzzReader& in) {
  const std::uint8_t seed = in.u8();
  const ByteView stream = in.rest();
  std::size_t pending_a = 0, pending_b = 0;
  const auto a = all_frames({stream}, pending_a);
  const auto b = all_frames(fuzz::chunks(stream, seed, 300), pending_b);
  FUZZ_CHECK(a == b && pending_a == pending_b);
  Bytes again;
  for (const auto& f : a) append_noise_frame(again, f);
  // pending() counts the body held back, not a length prefix already read.
  FUZZ_CHECK(again.size() + pending_a <= stream.size() && stream.size() - again.size() - pending_a <= 2);
  FUZZ_CHECK(std::equal(again.begin(), again.end(), stream.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzReader in(data, size);
  switch (in.u8() % 5) {
    case 0: fuzz_raw(NoiseRole::Responder, in); break;
    case 1: fuzz_raw(NoiseRole::Initiator, in); break;
    case 2: fuzz_responder_vs_genuine(in); break;
    case 3: fuzz_initiator_vs_genuine(in); break;
    case 4: fuzz_frames(in); break;
  }
  return 0;
}
