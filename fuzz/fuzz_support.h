// Helpers shared by the p2p fuzz targets: reading a fuzz input as a sequence
// of small fields, splitting a byte stream into chunks, and the fixed
// identities used by the Noise targets. FUZZ_CHECK comes from fuzz_check.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "p2p/identity/keys.h"
#include "p2p/noise/handshake.h"
#include "p2p/noise/secure_channel.h"
#include "p2p/wire/cursor.h"

namespace tarnwick::p2p::fuzz {

// Reads fields from the front of the input; past the end every read gives
// zeros (or fewer bytes), so every input is a valid program.
class FuzzReader {
 public:
  FuzzReader(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

  bool empty() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::uint8_t u8() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
  ByteView bytes(std::size_t n) {
    n = std::min(n, remaining());
    const ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  ByteView rest() { return bytes(remaining()); }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Cuts a stream into pieces of 1..max_chunk bytes, sizes drawn from seed.
inline std::vector<ByteView> chunks(ByteView stream, std::uint8_t seed, std::size_t max_chunk = 64) {
  std::vector<ByteView> out;
  std::uint32_t state = 0x9e3779b9u ^ seed;
  while (!stream.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t n = std::min<std::size_t>(stream.size(), 1 + state % max_chunk);
    out.push_back(stream.first(n));
    stream = stream.subspan(n);
  }
  return out;
}

inline Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  append(out, b);
  return out;
}

inline X25519KeyPair fixed_x25519(std::uint8_t fill) {
  const Bytes priv(X25519_KEY_BYTES, fill);
  return X25519KeyPair::from_private(std::span<const std::uint8_t, X25519_KEY_BYTES>(priv.data(), X25519_KEY_BYTES));
}

inline Ed25519KeyPair fixed_ed25519(std::uint8_t fill) {
  const Bytes seed(ED25519_SEED_BYTES, fill);
  return Ed25519KeyPair::from_seed(std::span<const std::uint8_t, ED25519_SEED_BYTES>(seed.data(), ED25519_SEED_BYTES));
}

// The two peers of the Noise targets: fixed keys, so runs are reproducible.
struct NoisePeers {
  Ed25519KeyPair relay_identity = fixed_ed25519(0x41);
  Ed25519KeyPair client_identity = fixed_ed25519(0x42);
  NoiseCredentials relay{relay_identity, fixed_x25519(0x01)};
  NoiseCredentials client{client_identity, fixed_x25519(0x03)};
  PeerId relay_peer = PeerId::from_public_key(relay_identity.public_key_proto());
  PeerId client_peer = PeerId::from_public_key(client_identity.public_key_proto());

  static const NoisePeers& get() {
    static const NoisePeers peers;
    return peers;
  }
};

}  // namespace tarnwick::p2p::fuzz
