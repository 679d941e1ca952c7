// The CipherState and SymmetricState of the Noise Protocol Framework (rev 34)
// for ChaChaPoly and SHA256: ChaCha20-Poly1305 (IETF) with the 96-bit nonce
// 4 zero bytes || little-endian 64-bit counter, SHA-256, and HKDF over
// HMAC-SHA256.
//
// Nonces count up from 0 per key. The value 2^64-1 is reserved, so once the
// counter reaches it every further encrypt or decrypt fails; a failed decrypt
// leaves the counter unchanged. Keys and chaining values are wiped on release.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/platform/zeroizing.h"
#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

inline constexpr std::size_t NOISE_KEY_BYTES = 32;
inline constexpr std::size_t NOISE_HASH_BYTES = 32;
inline constexpr std::size_t NOISE_TAG_BYTES = 16;
inline constexpr std::uint64_t NOISE_MAX_NONCE = ~std::uint64_t{0};  // reserved, never used

using NoiseHash = std::array<std::uint8_t, NOISE_HASH_BYTES>;

class CipherState {
 public:
  CipherState() = default;  // no key: encrypt and decrypt pass data through
  explicit CipherState(const core::Zeroizing<NOISE_KEY_BYTES>& key);
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;

  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }
  void set_nonce(std::uint64_t n) { nonce_ = n; }

  // Appends ciphertext || tag (or the plaintext when there is no key) to out.
  bool encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out);
  // Appends the plaintext to out; false when the tag does not verify.
  bool decrypt_with_ad(ByteView ad, ByteView ciphertext, Bytes& out);

 private:
  core::Zeroizing<NOISE_KEY_BYTES> key_;
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

// HKDF of the Noise framework with two outputs.
void noise_hkdf2(ByteView chaining_key, ByteView input_key_material, core::Zeroizing<32>& out1,
                 core::Zeroizing<32>& out2);

class SymmetricState {
 public:
  // The protocol name must fit in the hash length; ours is exactly 32 bytes.
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  bool encrypt_and_hash(ByteView plaintext, Bytes& out);
  bool decrypt_and_hash(ByteView ciphertext, Bytes& out);
  // The two transport ciphers: first for initiator-to-responder traffic.
  std::pair<CipherState, CipherState> split() const;

  const NoiseHash& handshake_hash() const { return h_; }
  bool has_key() const { return cipher_.has_key(); }

 private:
  core::Zeroizing<NOISE_HASH_BYTES> ck_;
  NoiseHash h_{};
  CipherState cipher_;
};

}  // namespace tarnwick::p2p
