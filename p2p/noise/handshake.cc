/*
 * Drives the three-message XX exchange for either role. step_ counts messages written and read
 * alike, and its parity with the role decides whose turn it is. Writer and reader feed symmetric_
 * the same keys and bytes in the same order, because any difference changes the keys or the hash
 * and makes a later tag check fail. Once step_ reaches 3, split() yields the transport ciphers.
 */
#include "p2p/noise/handshake.h"

#include <sodium.h>

#include <cstring>

namespace tarnwick::p2p {

X25519KeyPair X25519KeyPair::generate() {
  // sodium_init may be called repeatedly; only a negative result means the library is unusable.
  if (sodium_init() < 0) std::abort();
  X25519KeyPair pair;
  randombytes_buf(pair.private_key.value().data(), X25519_KEY_BYTES);
  crypto_scalarmult_base(pair.public_key.data(), pair.private_key.value().data());
  return pair;
}

X25519KeyPair X25519KeyPair::from_private(std::span<const std::uint8_t, X25519_KEY_BYTES> private_key) {
  if (sodium_init() < 0) std::abort();
  X25519KeyPair pair;
  std::memcpy(pair.private_key.value().data(), private_key.data(), X25519_KEY_BYTES);
  crypto_scalarmult_base(pair.public_key.data(), pair.private_key.value().data());
  return pair;
}

// Both peers must pass the same prologue. A mismatch goes unnoticed in message 0, which has no
// tag, and shows up when message 1 is decrypted.
XxHandshake::XxHandshake(NoiseRole role, X25519KeyPair static_key, ByteView prologue,
                         std::optional<X25519KeyPair> ephemeral)
    : role_(role),
      symmetric_(NOISE_XX_PROTOCOL_NAME),
      static_(std::move(static_key)),
      ephemeral_(std::move(ephemeral)) {
  // An empty prologue is still hashed in.
  symmetric_.mix_hash(prologue);
}

// At step_ 3 this still returns true for the responder, so the message methods test step_ as well.
bool XxHandshake::my_turn() const {
  // Initiator writes messages 0 and 2, responder message 1.
  return (step_ % 2 == 0) == (role_ == NoiseRole::Initiator);
}

bool XxHandshake::dh_into_key(const core::Zeroizing<X25519_KEY_BYTES>& local, const X25519PublicKey& remote) {
  core::Zeroizing<32> shared;
  // libsodium refuses (returns -1 for) an all-zero result from a low-order point.
  if (crypto_scalarmult(shared.value().data(), local.value().data(), remote.data()) != 0) return false;
  symmetric_.mix_key(shared.view());
  return true;
}

bool XxHandshake::write_message(ByteView payload, Bytes& out) {
  // A call out of turn or after completion marks the handshake failed too, and complete() then
  // returns false.
  if (failed_ || step_ >= 3 || !my_turn()) return fail();
  const std::size_t start = out.size();
  if (step_ == 0 || step_ == 1) {  // e
    if (!ephemeral_) ephemeral_ = X25519KeyPair::generate();
    append(out, ephemeral_->public_key);
    symmetric_.mix_hash(ephemeral_->public_key);
  }
  if (step_ == 1) {  // ee, s, es (responder)
    // The peer's ephemeral key was stored when this side read message 0. Mixing in this secret
    // first means the static key below is sent encrypted, as 32 bytes plus a 16-byte tag.
    if (!dh_into_key(ephemeral_->private_key, *remote_ephemeral_)) return fail();
    if (!symmetric_.encrypt_and_hash(static_.public_key, out)) return fail();
    if (!dh_into_key(static_.private_key, *remote_ephemeral_)) return fail();
  }
  if (step_ == 2) {  // s, se (initiator)
    if (!symmetric_.encrypt_and_hash(static_.public_key, out)) return fail();
    if (!dh_into_key(static_.private_key, *remote_ephemeral_)) return fail();
  }
  // Message 0 has no key yet, so its payload travels in the clear. Message 1 adds 96 bytes to the
  // payload: 32 for the ephemeral key, 48 for the static key and 16 for the tag.
  if (!symmetric_.encrypt_and_hash(payload, out)) return fail();
  // Measured from start, so earlier contents of out do not count towards the limit.
  if (out.size() - start > NOISE_MAX_MESSAGE_BYTES) return fail();
  ++step_;
  return true;
}

bool XxHandshake::read_message(ByteView message, Bytes& out) {
  if (failed_ || step_ >= 3 || my_turn() || message.size() > NOISE_MAX_MESSAGE_BYTES) return fail();
  Cursor in(message);
  auto read_key = [&](X25519PublicKey& key) {
    const auto b = in.take(X25519_KEY_BYTES);
    if (!b) return false;
    std::memcpy(key.data(), b->data(), X25519_KEY_BYTES);
    return true;
  };
  auto read_static = [&]() {
    const std::size_t len = X25519_KEY_BYTES + (symmetric_.has_key() ? NOISE_TAG_BYTES : 0);
    const auto b = in.take(len);
    if (!b) return false;
    Bytes plain;
    if (!symmetric_.decrypt_and_hash(*b, plain)) return false;
    X25519PublicKey rs;
    std::memcpy(rs.data(), plain.data(), X25519_KEY_BYTES);
    // Stored only after the tag has verified, so a forged key field never reaches remote_static_.
    remote_static_ = rs;
    return true;
  };
  if (step_ == 0 || step_ == 1) {  // e
    X25519PublicKey re;
    if (!read_key(re)) return fail();
    remote_ephemeral_ = re;
    symmetric_.mix_hash(re);
  }
  if (step_ == 1) {  // ee, s, es (initiator reading)
    if (!dh_into_key(ephemeral_->private_key, *remote_ephemeral_)) return fail();
    if (!read_static()) return fail();
    // Matches the writer's product of its static key and our ephemeral key; both sides reach the
    // same secret.
    if (!dh_into_key(ephemeral_->private_key, *remote_static_)) return fail();
  }
  if (step_ == 2) {  // s, se (responder reading)
    if (!read_static()) return fail();
    if (!dh_into_key(ephemeral_->private_key, *remote_static_)) return fail();
  }
  const std::size_t start = out.size();
  // Everything left is payload, so message must be exactly one message. With a key set, even an
  // empty payload needs its 16-byte tag.
  if (!symmetric_.decrypt_and_hash(in.take_rest(), out)) {
    out.resize(start);
    return fail();
  }
  ++step_;
  return true;
}

XxHandshake::TransportCiphers XxHandshake::split() const {
  // c1 carries initiator-to-responder traffic, so the responder swaps the pair to make its receive
  // cipher match the initiator's send cipher. step_ is not checked here; call this once complete()
  // is true.
  auto [c1, c2] = symmetric_.split();
  if (role_ == NoiseRole::Initiator) return {std::move(c1), std::move(c2)};
  return {std::move(c2), std::move(c1)};
}

}  // namespace tarnwick::p2p
