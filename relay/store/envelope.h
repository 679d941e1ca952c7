// The at-rest envelope of stored payloads: "TWR1" followed by the payload
// cipher's sealed form (nonce, ciphertext, tag), with the vault id and the
// record kind bound in as associated data, so that an envelope copied into
// another vault or another record table fails to open. Layout and constants:
// docs/at-rest-envelope.md and envelope_format.h.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include "http/uuid.h"
#include "relay/base/records.h"
#include "relay/base/relay_error.h"
#include "relay/store/envelope_format.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace tarnwick::relay {

using StorageKey = std::array<std::uint8_t, 32>;

// Label, the vault id's 16 bytes in RFC 9562 order, ':', the kind's word.
Bytes build_storage_aad(const http::Uuid& vault_id, RecordKind kind);

// The same bytes in place, for sealing and opening: no allocation per payload.
class StorageAad {
 public:
  StorageAad(const http::Uuid& vault_id, RecordKind kind);
  std::span<const std::uint8_t> view() const { return {bytes_.data(), size_}; }

 private:
  static constexpr std::size_t LONGEST_KIND = std::max(
      {record_kind_word(RecordKind::Ops).size(), record_kind_word(RecordKind::Checkpoints).size(),
       record_kind_word(RecordKind::Snapshots).size(), record_kind_word(RecordKind::Approvals).size(),
       record_kind_word(RecordKind::Audits).size()});
  std::array<std::uint8_t, envelope::AAD_FIXED_LEN + LONGEST_KIND> bytes_{};
  std::size_t size_ = 0;
};

// "TWR1" + encrypt(key, plaintext, AAD); plaintext.size() + 44 bytes.
// Failure: RelayError::Internal "relay at-rest encrypt failed: {}".
RelayResult<Bytes> seal_envelope(const StorageKey& key, const http::Uuid& vault_id, RecordKind kind,
                                 std::span<const std::uint8_t> plaintext);

// Opens the bytes of one stored payload column. An envelope is opened into
// the calling thread's locked arena and its plaintext copied out (the arena's
// bytes are wiped at once; no system call per payload);
// empty input gives an empty payload; anything not starting with the magic
// is a payload stored before envelopes existed and comes back unchanged.
// Failure: RelayError::Internal "relay at-rest decrypt failed: {}".
RelayResult<Bytes> open_envelope(const StorageKey& key, const http::Uuid& vault_id, RecordKind kind,
                                 std::span<const std::uint8_t> stored);

}  // namespace tarnwick::relay
