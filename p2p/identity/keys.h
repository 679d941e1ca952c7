// Ed25519 identity keys and their libp2p protobuf forms.
//
//   message PublicKey  { required KeyType Type = 1; required bytes Data = 2; }
//   message PrivateKey { required KeyType Type = 1; required bytes Data = 2; }
//
// An Ed25519 public key's Data is its 32 raw bytes, so its encoding is always
// the 36 bytes 08 01 12 20 <key>. A private key's Data is seed || public key
// (64 bytes); the older 96-byte form with the public key repeated is accepted
// when both copies agree. Signatures are plain RFC 8032 Ed25519.
//
// Only Ed25519 is supported: decoders refuse other key types, so a peer using
// RSA, secp256k1 or ECDSA fails its Noise handshake instead of passing unchecked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/platform/secure_bytes.h"
#include "core/platform/zeroizing.h"
#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

enum class KeyType : std::uint8_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SEED_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;
inline constexpr std::size_t ED25519_PUBLIC_KEY_PROTO_BYTES = 36;

using Ed25519PublicKey = std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES>;
using Ed25519Signature = std::array<std::uint8_t, ED25519_SIGNATURE_BYTES>;

// A signing key; the secret half is wiped when the pair is released. Move-only.
class Ed25519KeyPair {
 public:
  // A fresh key from the system's random source.
  static Ed25519KeyPair generate();
  static Ed25519KeyPair from_seed(std::span<const std::uint8_t, ED25519_SEED_BYTES> seed);

  const Ed25519PublicKey& public_key() const { return public_; }
  Ed25519Signature sign(ByteView message) const;

  // The key's PublicKey protobuf (36 bytes).
  Bytes public_key_proto() const;
  // The key's PrivateKey protobuf, in wiped memory.
  core::SecureBytes private_key_proto() const;

 private:
  Ed25519KeyPair() = default;
  core::Zeroizing<64> secret_;  // libsodium's form: seed || public key
  Ed25519PublicKey public_{};
};

bool ed25519_verify(const Ed25519PublicKey& key, ByteView message, ByteView signature);

Bytes encode_public_key(const Ed25519PublicKey& key);

struct PublicKeyProto {
  KeyType type;
  ByteView data;  // a view into the decoded buffer
};
// Both fields must be present; unknown fields are skipped.
std::optional<PublicKeyProto> decode_public_key(ByteView proto);
// As above, and the key must be an Ed25519 key of 32 bytes.
std::optional<Ed25519PublicKey> decode_ed25519_public_key(ByteView proto);
// Accepts the 64-byte and the 96-byte Data forms; the public half must match
// the one derived from the seed.
std::optional<Ed25519KeyPair> decode_ed25519_private_key(ByteView proto);

// A stored identity (a key file): only the canonical 68-byte form
// 08 01 12 40 <seed> <public key>, as private_key_proto() writes it and
// libp2p implementations store it. Refused: other key types, the 96-byte
// form, unknown or repeated fields, trailing bytes, and a public half that
// does not match the seed.
inline constexpr std::size_t ED25519_PRIVATE_KEY_PROTO_BYTES = 68;
std::optional<Ed25519KeyPair> decode_ed25519_private_key_exact(ByteView proto);

}  // namespace tarnwick::p2p
