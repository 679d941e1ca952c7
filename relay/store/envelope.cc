/*
 * Seals payloads for storage and opens them again when they are read. Both directions rebuild the
 * associated data from the vault id and record kind, so open_envelope must be given the same key,
 * vault and kind that seal_envelope had, or decryption fails. The magic is neither encrypted nor
 * part of the associated data; it only tells an envelope from a payload stored without one.
 */
#include "relay/store/envelope.h"

#include "core/crypto/payload_cipher.h"
#include "core/error.h"

#include <algorithm>

namespace tarnwick::relay {

// The copies are not bounds-checked; they fit because the array is sized for the longest kind
// word. Ops gives 24 + 16 + 1 + 3 = 44 bytes, Checkpoints 52, and size_ keeps the unused tail out
// of view().
StorageAad::StorageAad(const http::Uuid& vault_id, RecordKind kind) {
  const std::string_view word = record_kind_word(kind);
  auto at = std::copy(envelope::STORAGE_AAD_LABEL.begin(), envelope::STORAGE_AAD_LABEL.end(), bytes_.begin());
  at = std::copy(vault_id.bytes.begin(), vault_id.bytes.end(), at);
  *at++ = static_cast<std::uint8_t>(envelope::KIND_SEPARATOR);
  at = std::copy(word.begin(), word.end(), at);
  size_ = static_cast<std::size_t>(at - bytes_.begin());
}

Bytes build_storage_aad(const http::Uuid& vault_id, RecordKind kind) {
  const StorageAad aad(vault_id, kind);
  return Bytes(aad.view().begin(), aad.view().end());
}

namespace {
// Whether the stored bytes are an envelope (begin with the magic).
bool is_envelope(std::span<const std::uint8_t> stored) {
  // The length test must come first: std::equal would read four bytes even from a shorter input.
  return stored.size() >= envelope::MAGIC_LEN &&
         std::equal(envelope::MAGIC.begin(), envelope::MAGIC.end(), stored.begin(),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}
}  // namespace

RelayResult<Bytes> seal_envelope(const StorageKey& key, const http::Uuid& vault_id, RecordKind kind,
                                 std::span<const std::uint8_t> plaintext) {
  const StorageAad aad(vault_id, kind);
  auto sealed = core::encrypt(key, plaintext, aad.view());
  if (!sealed) return RelayError::internal("relay at-rest encrypt failed: " + core::to_string(sealed.error()));
  Bytes out;
  out.reserve(envelope::MAGIC_LEN + sealed->size());
  out.insert(out.end(), envelope::MAGIC.begin(), envelope::MAGIC.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

RelayResult<Bytes> open_envelope(const StorageKey& key, const http::Uuid& vault_id, RecordKind kind,
                                 std::span<const std::uint8_t> stored) {
  // Neither the key nor the associated data is used on this path, so such bytes come back
  // unauthenticated.
  if (!is_envelope(stored)) return Bytes(stored.begin(), stored.end());  // empty or legacy
  const StorageAad aad(vault_id, kind);
  // Opened in this thread's locked arena and copied out; the arena's bytes
  // are wiped before decrypt_with returns.
  auto opened = core::decrypt_with(key, stored.subspan(envelope::MAGIC_LEN), aad.view(),
                                   [](std::span<const std::uint8_t> plaintext) {
                                     return Bytes(plaintext.begin(), plaintext.end());
                                   });
  if (!opened) return RelayError::internal("relay at-rest decrypt failed: " + core::to_string(opened.error()));
  return std::move(*opened);
}

}  // namespace tarnwick::relay
