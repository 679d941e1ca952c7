// The payload cipher: seals and opens byte strings with AEAD_XChaCha20_Poly1305
// (IETF construction) under a 32-byte key, with associated data that is
// authenticated but not stored. A sealed payload is
//
//   nonce (24 random bytes) || ciphertext (same length as the plaintext) || tag (16)
//
// so it is always the plaintext length plus 40 bytes, with no header of its own.
// Free functions without state: any thread, any time. Each call works on its
// own copy of the key and wipes that copy before it returns.
#pragma once

#include "core/error.h"
#include "core/platform/locked_arena.h"
#include "core/platform/secure_bytes.h"

#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace tarnwick::core {

using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t NONCE_BYTES = 24;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::size_t SEAL_OVERHEAD = NONCE_BYTES + TAG_BYTES;

// Seals any plaintext (empty included) under a fresh random nonce. Fails only
// with EncryptionFailed ("xchacha20: ...") for a plaintext beyond the AEAD's
// length limit. Aborts the process if the random source fails.
boost::system::result<std::vector<std::uint8_t>, VaultError> encrypt(const Key32& key,
                                                                     std::span<const std::uint8_t> plaintext,
                                                                     std::span<const std::uint8_t> aad);

// Opens a sealed payload. Every failure (shorter than 40 bytes, wrong key or
// AAD, any altered byte) is the same AuthenticationFailed, and no partial
// plaintext is ever returned. The plaintext comes back in a SecureBytes, which
// wipes it when released.
boost::system::result<SecureBytes, VaultError> decrypt(const Key32& key, std::span<const std::uint8_t> sealed,
                                                       std::span<const std::uint8_t> aad);

namespace detail {

// Opens `sealed` into `plaintext`, which holds exactly its plaintext length
// (sealed.size() - SEAL_OVERHEAD). On failure `plaintext` is wiped.
boost::system::result<void, VaultError> open_into(const Key32& key, std::span<const std::uint8_t> sealed,
                                                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> plaintext);

}  // namespace detail

// decrypt for a plaintext that is only passed on: it is opened into locked
// scratch memory (with_locked_bytes, normally this thread's arena: no system
// call) and handed to use(std::span<const std::uint8_t>), which copies out
// whatever it keeps, since the bytes are wiped as soon as it returns. Returns
// what use returns, or decrypt's AuthenticationFailed (use is then not called).
template <class Use, class Value = std::invoke_result_t<Use&, std::span<const std::uint8_t>>>
boost::system::result<Value, VaultError> decrypt_with(const Key32& key, std::span<const std::uint8_t> sealed,
                                                      std::span<const std::uint8_t> aad, Use&& use) {
  static_assert(!std::is_void_v<Value>, "use must return what it keeps");
  using Result = boost::system::result<Value, VaultError>;
  if (sealed.size() < SEAL_OVERHEAD) return VaultError::authentication_failed();
  return with_locked_bytes(sealed.size() - SEAL_OVERHEAD, [&](std::span<std::uint8_t> plaintext) -> Result {
    if (auto opened = detail::open_into(key, sealed, aad, plaintext); !opened) return opened.error();
    return use(std::span<const std::uint8_t>(plaintext));
  });
}

namespace detail {

// encrypt with a caller-chosen nonce, for known-answer tests. Never reuse a
// nonce under one key in real use.
boost::system::result<std::vector<std::uint8_t>, VaultError> seal_with_nonce(
    const Key32& key, std::span<const std::uint8_t, NONCE_BYTES> nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad);

// The EncryptionFailed error for a plaintext of this length, if the AEAD
// would refuse it.
std::optional<VaultError> check_plaintext_length(std::size_t length);

}  // namespace detail

}  // namespace tarnwick::core
