/*
 * Encrypts with a counter nonce and derives the keys and running hash of a Noise handshake.
 * SymmetricState owns one CipherState, replaces it on every mix_key, passes the hash h_ as
 * associated data and then folds the ciphertext into h_. Two peers therefore stay in step only if
 * they make matching calls in the same order. split() finally turns the chaining key into two
 * independent ciphers.
 */
#include "p2p/noise/cipher_state.h"

#include <sodium.h>

#include <cstring>

namespace tarnwick::p2p {

namespace {

std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> out{};
  // Bytes 0 to 3 stay zero; a counter of 0x0102 puts 02 in byte 4 and 01 in byte 5.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// Feeding the parts one after another equals hashing their concatenation, so callers need no
// joined buffer holding secrets.
void hmac_sha256(ByteView key, std::initializer_list<ByteView> parts, std::uint8_t out[32]) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (ByteView p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

}  // namespace

CipherState::CipherState(const core::Zeroizing<NOISE_KEY_BYTES>& key) : has_key_(true) { key_.value() = key.value(); }

bool CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out) {
  if (!has_key_) {
    append(out, plaintext);
    return true;
  }
  if (nonce_ == NOISE_MAX_NONCE) return false;
  const auto nonce = nonce_bytes(nonce_);
  // Output goes after what out already holds. The resize may move its storage, so ad and plaintext
  // must not point into out.
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + NOISE_TAG_BYTES);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + start, &written, plaintext.data(), plaintext.size(), ad.data(),
                                            ad.size(), nullptr, nonce.data(), key_.value().data());
  // Advancing after each use keeps a nonce from repeating under one key, which would break the
  // cipher.
  ++nonce_;
  return true;
}

bool CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, Bytes& out) {
  if (!has_key_) {
    append(out, ciphertext);
    return true;
  }
  // The length test also protects the subtraction below: 15 bytes minus the 16-byte tag would wrap
  // to a huge size.
  if (nonce_ == NOISE_MAX_NONCE || ciphertext.size() < NOISE_TAG_BYTES) return false;
  const auto nonce = nonce_bytes(nonce_);
  const std::size_t start = out.size();
  out.resize(start + ciphertext.size() - NOISE_TAG_BYTES);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + start, &written, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(), nonce.data(),
                                                key_.value().data()) != 0) {
    // Cut out back to its old length, so the caller finds no plaintext whose tag failed.
    out.resize(start);
    return false;
  }
  ++nonce_;
  return true;
}

void noise_hkdf2(ByteView chaining_key, ByteView input_key_material, core::Zeroizing<32>& out1,
                 core::Zeroizing<32>& out2) {
  core::Zeroizing<32> temp;
  hmac_sha256(chaining_key, {input_key_material}, temp.value().data());
  const std::uint8_t one = 0x01, two = 0x02;
  hmac_sha256(temp.view(), {ByteView(&one, 1)}, out1.value().data());
  // The second output hashes the first one followed by 0x02, so out1 must be filled before this
  // line.
  hmac_sha256(temp.view(), {out1.view(), ByteView(&two, 1)}, out2.value().data());
}

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // A short name is padded by the zeros already in h_; a name of exactly 32 bytes becomes h_
  // unchanged.
  if (protocol_name.size() <= NOISE_HASH_BYTES) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    crypto_hash_sha256(h_.data(), reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
  }
  ck_.value() = h_;
}

void SymmetricState::mix_key(ByteView input_key_material) {
  core::Zeroizing<32> ck, k;
  noise_hkdf2(ck_.view(), input_key_material, ck, k);
  ck_ = std::move(ck);
  // A new cipher starts again at nonce 0, which is fine because its key is new too.
  cipher_ = CipherState(k);
}

void SymmetricState::mix_hash(ByteView data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

bool SymmetricState::encrypt_and_hash(ByteView plaintext, Bytes& out) {
  const std::size_t start = out.size();
  if (!cipher_.encrypt_with_ad(h_, plaintext, out)) return false;
  // Only the bytes appended by this call are hashed. Without a key they are the plaintext itself.
  mix_hash(ByteView(out).subspan(start));
  return true;
}

bool SymmetricState::decrypt_and_hash(ByteView ciphertext, Bytes& out) {
  if (!cipher_.decrypt_with_ad(h_, ciphertext, out)) return false;
  // Hash the ciphertext, as the sender did, and only after the tag has verified; a failure leaves
  // h_ as it was.
  mix_hash(ciphertext);
  return true;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  core::Zeroizing<32> k1, k2;
  noise_hkdf2(ck_.view(), {}, k1, k2);
  return {CipherState(k1), CipherState(k2)};
}

}  // namespace tarnwick::p2p
