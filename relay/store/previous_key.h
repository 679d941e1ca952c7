// Key rotation without downtime: while --previous-storage-key is given, a
// store seals with its current key only and opens with either key, the
// current one first; the envelope stays as it is (no key id in it). Once
// tarnwick-relay-admin reseal reports that no row is left under the
// previous key, the option and the old key file can go.
#pragma once

#include "relay/base/relay_error.h"
#include "relay/store/envelope.h"
#include "relay/store/storage_key.h"

#include <optional>
#include <span>
#include <string>

namespace tarnwick::relay {

// open_envelope under `current`, else under `previous` when there is one;
// the failure is the current key's.
RelayResult<Bytes> open_envelope_either(const SharedStorageKey& current,
                                        const std::optional<SharedStorageKey>& previous, const http::Uuid& vault_id,
                                        RecordKind kind, std::span<const std::uint8_t> stored);

// Reads the previous key file, which must exist (storage_key.h's read
// texts). RelayError::Internal "the previous storage key is the current
// one: '{path}'" when both hold the same key: a rotation that changes nothing.
RelayResult<SharedStorageKey> load_previous_storage_key(const std::string& path, const SharedStorageKey& current);

}  // namespace tarnwick::relay
