// The Noise transport after a real handshake: the peer seals data the input
// chooses, the input may corrupt, drop, replay or inject bytes on the wire,
// and our side opens whatever arrives in chunks the input chooses.
//
// What must hold: whatever our side accepts is exactly a prefix of what the
// peer sent (nothing forged, reordered or replayed gets through), an
// untouched wire delivers everything, and at most one frame is held back.
//
// Input: a flags byte (bit 0: our side is the initiator), then operations:
//   0 seal(len16, bytes)   1 seal a large generated message   2 inject(len8, bytes)
//   3 flip(pos16, mask)    4 deliver(len16)                   5 deliver everything
//   6 we seal(len16, bytes) and the peer opens                7 inject an empty frame
//   8 replay(pos16, len16) of bytes already on the wire
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "p2p/noise/frame.h"

using namespace tarnwick::p2p;
using fuzz::FuzzReader;
using fuzz::NoisePeers;

namespace {

// One handshake, made once: split() hands out fresh transports (nonce 0) as
// often as asked.
struct Established {
  NoiseHandshake initiator{NoiseRole::Initiator, NoisePeers::get().client, NoisePeers::get().relay_peer,
                           fuzz::fixed_x25519(0x04)};
  NoiseHandshake responder{NoiseRole::Responder, NoisePeers::get().relay, std::nullopt, fuzz::fixed_x25519(0x02)};

  Established() {
    FUZZ_CHECK(responder.on_bytes(initiator.start()) == NoiseHandshake::Status::InProgress);
    FUZZ_CHECK(initiator.on_bytes(responder.take_output()) == NoiseHandshake::Status::Done);
    FUZZ_CHECK(responder.on_bytes(initiator.take_output()) == NoiseHandshake::Status::Done);
  }

  static Established& get() {
    static Established e;
    return e;
  }
};

constexpr std::size_t MAX_OPS = 256;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzReader in(data, size);
  Established& e = Established::get();
  const bool we_initiate = in.u8() & 1;
  NoiseTransport a = e.initiator.take_transport();
  NoiseTransport b = e.responder.take_transport();
  NoiseTransport& ours = we_initiate ? a : b;
  NoiseTransport& peer = we_initiate ? b : a;

  Bytes sent;  // plaintext the peer sealed, in order
  Bytes wire;  // bytes on the way to us
  std::size_t delivered = 0;
  Bytes received;  // plaintext we accepted
  bool tampered = false;
  bool broken = false;  // our side refused a frame: the connection is over

  auto deliver = [&](std::size_t n) {
    n = std::min(n, wire.size() - delivered);
    if (broken || n == 0) return;
    const std::size_t before = received.size();
    if (!ours.open(ByteView(wire).subspan(delivered, n), received)) {
      FUZZ_CHECK(tampered);
      broken = true;
    }
    delivered += n;
    FUZZ_CHECK(ours.pending_input() <= 2 + NOISE_MAX_FRAME_BYTES);
    FUZZ_CHECK(received.size() >= before);
    // Authenticity and order: only the peer's own bytes, in its order (the
    // part before `before` was checked already).
    FUZZ_CHECK(received.size() <= sent.size());
    FUZZ_CHECK(std::equal(received.begin() + static_cast<std::ptrdiff_t>(before), received.end(),
                          sent.begin() + static_cast<std::ptrdiff_t>(before)));
  };

  for (std::size_t op = 0; op < MAX_OPS && !in.empty(); ++op) {
    switch (in.u8() % 9) {
      case 0: {
        const ByteView plain = in.bytes(in.u16());
        FUZZ_CHECK(peer.seal(plain, wire));
        append(sent, plain);
        break;
      }
      case 1: {
        // Crosses the 65519-byte plaintext limit of one frame.
        if (sent.size() > (1u << 20)) break;  // keeps one run fast
        const Bytes plain = pattern(NOISE_MAX_PLAINTEXT_BYTES + in.u16() % 4096, in.u8());
        const std::size_t start = wire.size();
        FUZZ_CHECK(peer.seal(plain, wire));
        const std::size_t frames = (plain.size() + NOISE_MAX_PLAINTEXT_BYTES - 1) / NOISE_MAX_PLAINTEXT_BYTES;
        FUZZ_CHECK(wire.size() - start == plain.size() + frames * (2 + NOISE_TAG_BYTES));
        append(sent, plain);
        break;
      }
      case 2: {
        const ByteView junk = in.bytes(in.u8());
        append(wire, junk);
        tampered |= !junk.empty();
        break;
      }
      case 3: {
        const std::uint16_t pos = in.u16();
        std::uint8_t mask = in.u8();
        if (mask == 0) mask = 1;
        if (delivered < wire.size()) {
          wire[delivered + pos % (wire.size() - delivered)] ^= mask;
          tampered = true;
        }
        break;
      }
      case 4: deliver(in.u16()); break;
      case 5: deliver(wire.size()); break;
      case 6: {
        const ByteView plain = in.bytes(in.u16());
        Bytes back, opened;
        FUZZ_CHECK(ours.seal(plain, back));
        FUZZ_CHECK(peer.open(back, opened));
        FUZZ_CHECK(opened == Bytes(plain.begin(), plain.end()));
        break;
      }
      case 7:
        append_noise_frame(wire, {});
        tampered = true;
        break;
      case 8: {
        const std::uint16_t pos = in.u16();
        const std::uint16_t len = in.u16();
        if (!wire.empty() && len > 0) {
          const std::size_t from = pos % wire.size();
          const std::size_t n = std::min<std::size_t>(len, wire.size() - from);
          const Bytes copy(wire.begin() + static_cast<std::ptrdiff_t>(from),
                           wire.begin() + static_cast<std::ptrdiff_t>(from + n));
          append(wire, copy);
          tampered = true;
        }
        break;
      }
    }
  }
  deliver(wire.size());
  if (!tampered) {
    FUZZ_CHECK(!broken && received == sent && ours.pending_input() == 0);
  }
  return 0;
}
