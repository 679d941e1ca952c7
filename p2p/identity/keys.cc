/*
 * Makes, stores and reads Ed25519 key pairs with libsodium, and signs and verifies with them.
 * Decoding works in layers: read_key_fields collects the two protobuf fields, decode_public_key
 * and decode_ed25519_private_key check type and size, and decode_ed25519_private_key_exact puts a
 * byte-level check in front. A private key is rebuilt from its seed alone; the public half in the
 * input is only compared with the result.
 */
#include "p2p/identity/keys.h"

#include <sodium.h>

#include <cstring>

#include "p2p/wire/protobuf.h"

namespace tarnwick::p2p {

namespace {

// Runs before key creation and verification. sign() does without it because a pair starts in
// generate() or from_seed(), which have already called it.
void ensure_sodium() {
  // Idempotent and thread-safe; a failure leaves no working random source.
  if (sodium_init() < 0) std::abort();
}

struct KeyFields {
  std::optional<std::uint64_t> type;
  std::optional<ByteView> data;
};

std::optional<KeyFields> read_key_fields(ByteView proto) {
  KeyFields f;
  ProtoReader r(proto);
  while (auto field = r.next()) {
    // A field with the right number but another wire type is skipped like an unknown one, and a
    // repeated field replaces the earlier value.
    if (field->number == 1 && field->type == WireType::Varint) f.type = field->varint;
    if (field->number == 2 && field->type == WireType::LengthDelimited) f.data = field->bytes;
  }
  if (r.malformed() || !f.type || !f.data) return std::nullopt;
  return f;
}

}  // namespace

Ed25519KeyPair Ed25519KeyPair::generate() {
  ensure_sodium();
  Ed25519KeyPair pair;
  crypto_sign_ed25519_keypair(pair.public_.data(), pair.secret_.value().data());
  return pair;
}

Ed25519KeyPair Ed25519KeyPair::from_seed(std::span<const std::uint8_t, ED25519_SEED_BYTES> seed) {
  ensure_sodium();
  Ed25519KeyPair pair;
  crypto_sign_ed25519_seed_keypair(pair.public_.data(), pair.secret_.value().data(), seed.data());
  return pair;
}

Ed25519Signature Ed25519KeyPair::sign(ByteView message) const {
  Ed25519Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret_.value().data());
  return sig;
}

Bytes Ed25519KeyPair::public_key_proto() const { return encode_public_key(public_); }

core::SecureBytes Ed25519KeyPair::private_key_proto() const {
  // Fixed size, written in place: the secret is never copied by a reallocation.
  std::vector<std::uint8_t> out(4 + secret_.size());
  out[0] = 0x08;
  out[1] = static_cast<std::uint8_t>(KeyType::Ed25519);
  out[2] = 0x12;
  // The secret is 64 bytes, below 128, so its length fits one varint byte (0x40). That makes the
  // header 4 bytes and the whole 68.
  out[3] = static_cast<std::uint8_t>(secret_.size());
  std::memcpy(out.data() + 4, secret_.value().data(), secret_.size());
  return core::SecureBytes::from_vec(std::move(out));
}

bool ed25519_verify(const Ed25519PublicKey& key, ByteView message, ByteView signature) {
  // The libsodium call takes no signature length and reads 64 bytes, so the size has to be checked
  // first.
  if (signature.size() != ED25519_SIGNATURE_BYTES) return false;
  ensure_sodium();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

Bytes encode_public_key(const Ed25519PublicKey& key) {
  ProtoWriter w;
  w.varint(1, static_cast<std::uint64_t>(KeyType::Ed25519));
  w.bytes(2, key);
  return w.take();
}

std::optional<PublicKeyProto> decode_public_key(ByteView proto) {
  const auto f = read_key_fields(proto);
  // The range is checked before the cast: KeyType holds 8 bits, so a type of 257 would otherwise
  // narrow to 1, Ed25519.
  if (!f || *f->type > static_cast<std::uint64_t>(KeyType::Ecdsa)) return std::nullopt;
  return PublicKeyProto{static_cast<KeyType>(*f->type), *f->data};
}

std::optional<Ed25519PublicKey> decode_ed25519_public_key(ByteView proto) {
  const auto key = decode_public_key(proto);
  if (!key || key->type != KeyType::Ed25519 || key->data.size() != ED25519_PUBLIC_KEY_BYTES) return std::nullopt;
  Ed25519PublicKey out;
  std::memcpy(out.data(), key->data.data(), out.size());
  return out;
}

std::optional<Ed25519KeyPair> decode_ed25519_private_key(ByteView proto) {
  const auto f = read_key_fields(proto);
  if (!f || *f->type != static_cast<std::uint64_t>(KeyType::Ed25519)) return std::nullopt;
  const ByteView data = *f->data;
  // The fixed offsets below rely on this size check.
  if (data.size() != 64 && data.size() != 96) return std::nullopt;
  auto pair = Ed25519KeyPair::from_seed(data.first<ED25519_SEED_BYTES>());
  const ByteView stated = data.subspan(32, 32);
  // Bytes 32 to 63 are the stated public key. sodium_memcmp takes the same time wherever the bytes
  // differ.
  if (sodium_memcmp(stated.data(), pair.public_key().data(), 32) != 0) return std::nullopt;
  if (data.size() == 96 && sodium_memcmp(data.data() + 64, pair.public_key().data(), 32) != 0) return std::nullopt;
  return pair;
}

std::optional<Ed25519KeyPair> decode_ed25519_private_key_exact(ByteView proto) {
  // The prefix is checked before any parsing: then Data is exactly 64 bytes
  // and nothing can follow it.
  static constexpr std::uint8_t PREFIX[] = {0x08, static_cast<std::uint8_t>(KeyType::Ed25519), 0x12, 0x40};
  // The size test comes first, so memcmp has four bytes to read even when the input is empty.
  if (proto.size() != ED25519_PRIVATE_KEY_PROTO_BYTES || std::memcmp(proto.data(), PREFIX, sizeof PREFIX) != 0) {
    return std::nullopt;
  }
  return decode_ed25519_private_key(proto);
}

}  // namespace tarnwick::p2p
