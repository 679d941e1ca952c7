// Constants of the at-rest payload envelope; docs/at-rest-envelope.md
// describes the byte layout. Every stored envelope depends on these values:
// none of them may change once a database holds data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::relay::envelope {

// First four bytes of every sealed payload column.
inline constexpr std::string_view MAGIC = "TWR1";
inline constexpr std::size_t MAGIC_LEN = 4;

// The cipher's sealed form: 24-byte nonce, ciphertext, 16-byte tag.
inline constexpr std::size_t NONCE_LEN = 24;
inline constexpr std::size_t TAG_LEN = 16;

// Envelope length = plaintext length + OVERHEAD.
inline constexpr std::size_t OVERHEAD = MAGIC_LEN + NONCE_LEN + TAG_LEN;

// Fixed prefix of the associated data of every envelope.
inline constexpr std::string_view STORAGE_AAD_LABEL = "tarnwick-relay-at-rest-1";
inline constexpr std::size_t STORAGE_AAD_LABEL_LEN = 24;

inline constexpr std::size_t VAULT_ID_LEN = 16;
inline constexpr char KIND_SEPARATOR = ':';

// AAD length = AAD_FIXED_LEN + length of the record kind word.
inline constexpr std::size_t AAD_FIXED_LEN = STORAGE_AAD_LABEL_LEN + VAULT_ID_LEN + 1;

static_assert(MAGIC.size() == MAGIC_LEN);
static_assert(STORAGE_AAD_LABEL.size() == STORAGE_AAD_LABEL_LEN);
static_assert(OVERHEAD == 44);
static_assert(AAD_FIXED_LEN == 41);

}  // namespace tarnwick::relay::envelope

namespace tarnwick::relay {

// The record table a payload belongs to; bound into its envelope.
enum class RecordKind { Ops, Checkpoints, Snapshots, Approvals, Audits };

// The ASCII word of the kind as it enters the AAD ("ops", "checkpoints", ...).
constexpr std::string_view record_kind_word(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ops: return "ops";
    case RecordKind::Checkpoints: return "checkpoints";
    case RecordKind::Snapshots: return "snapshots";
    case RecordKind::Approvals: return "approvals";
    case RecordKind::Audits: return "audits";
  }
  return "ops";
}

}  // namespace tarnwick::relay
