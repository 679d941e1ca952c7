#include "core/crypto/payload_cipher.h"

#include "core/crypto/sodium_init.h"
#include "core/platform/zeroizing.h"

#include <sodium/crypto_aead_xchacha20poly1305.h>
#include <sodium/randombytes.h>
#include <sodium/utils.h>

#include <algorithm>

namespace tarnwick::core {

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == std::tuple_size_v<Key32>);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == NONCE_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == TAG_BYTES);

namespace detail {

std::optional<VaultError> check_plaintext_length(std::size_t length) {
  // libsodium aborts the process on an over-long message instead of failing,
  // so the limit is checked here.
  if (length > crypto_aead_xchacha20poly1305_ietf_messagebytes_max()) {
    return VaultError::encryption_failed("xchacha20: message too long");
  }
  return std::nullopt;
}

boost::system::result<std::vector<std::uint8_t>, VaultError> seal_with_nonce(
    const Key32& key, std::span<const std::uint8_t, NONCE_BYTES> nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad) {
  const ZeroizingKey key_copy(key);  // wiped on every return path
  if (auto error = check_plaintext_length(plaintext.size())) return *error;
  std::vector<std::uint8_t> sealed(plaintext.size() + SEAL_OVERHEAD);
  std::ranges::copy(nonce, sealed.begin());
  unsigned long long sealed_length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + NONCE_BYTES, &sealed_length, plaintext.data(),
                                                 plaintext.size(), aad.data(), aad.size(), nullptr, nonce.data(),
                                                 key_copy.value().data()) != 0 ||
      sealed_length != plaintext.size() + TAG_BYTES) {
    return VaultError::encryption_failed("xchacha20: encryption refused");
  }
  return sealed;
}

}  // namespace detail

namespace {

// Nonces are taken from the kernel's random source in blocks: one system call
// per 170 seals instead of one per seal, which a push of many records feels.
// A nonce must be unpredictable and never repeat, not secret; each byte of a
// block is handed out once, and each thread has its own block. (The relay
// never forks, so no block is ever copied into a second process.)
void fill_nonce(std::array<std::uint8_t, NONCE_BYTES>& nonce) {
  struct Block {
    std::array<std::uint8_t, NONCE_BYTES * 170> bytes{};
    std::size_t used = bytes.size();
  };
  thread_local Block block;
  if (block.used == block.bytes.size()) {
    randombytes_buf(block.bytes.data(), block.bytes.size());
    block.used = 0;
  }
  std::copy_n(block.bytes.begin() + static_cast<std::ptrdiff_t>(block.used), NONCE_BYTES, nonce.begin());
  sodium_memzero(block.bytes.data() + block.used, NONCE_BYTES);
  block.used += NONCE_BYTES;
}

}  // namespace

boost::system::result<std::vector<std::uint8_t>, VaultError> encrypt(const Key32& key,
                                                                     std::span<const std::uint8_t> plaintext,
                                                                     std::span<const std::uint8_t> aad) {
  ensure_sodium();
  std::array<std::uint8_t, NONCE_BYTES> nonce{};
  fill_nonce(nonce);
  return detail::seal_with_nonce(key, nonce, plaintext, aad);
}

namespace detail {

boost::system::result<void, VaultError> open_into(const Key32& key, std::span<const std::uint8_t> sealed,
                                                  std::span<const std::uint8_t> aad,
                                                  std::span<std::uint8_t> plaintext) {
  if (sealed.size() < SEAL_OVERHEAD || plaintext.size() != sealed.size() - SEAL_OVERHEAD) {
    return VaultError::authentication_failed();
  }
  const ZeroizingKey key_copy(key);
  const auto nonce = sealed.first<NONCE_BYTES>();
  const auto body = sealed.subspan(NONCE_BYTES);  // ciphertext || tag
  unsigned long long plaintext_length = 0;
  // libsodium checks the tag before it decrypts anything, so a refused
  // payload leaves no plaintext behind.
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &plaintext_length, nullptr, body.data(),
                                                            body.size(), aad.data(), aad.size(), nonce.data(),
                                                            key_copy.value().data());
  if (rc != 0 || plaintext_length != plaintext.size()) {
    sodium_memzero(plaintext.data(), plaintext.size());
    return VaultError::authentication_failed();
  }
  return {};
}

}  // namespace detail

boost::system::result<SecureBytes, VaultError> decrypt(const Key32& key, std::span<const std::uint8_t> sealed,
                                                       std::span<const std::uint8_t> aad) {
  if (sealed.size() < SEAL_OVERHEAD) return VaultError::authentication_failed();
  std::vector<std::uint8_t> plaintext(sealed.size() - SEAL_OVERHEAD);
  if (auto opened = detail::open_into(key, sealed, aad, plaintext); !opened) return opened.error();
  return SecureBytes::from_vec(std::move(plaintext));
}

}  // namespace tarnwick::core
