// Key rotation without downtime: while --previous-storage-key is given, a
// store seals with its current key only and opens with either key, the
// current one first; the envelope stays as it is (no key id in it). Once
// tarnwick-relay-admin reseal reports that no row is left under the
// previous key, the option and the old key file can go.
#pragma once

#include "relay/base/relay_error.h"
#include "relay/store/envelope.h"

#include <optional>
#include <span>
#include <string>

namespace tarnwick::relay {

// open_envelope under `current`, else under `previous` when there is one;
// the failure is the current key's.
RelayResult<Bytes> open_envelope_either(const StorageKey& current, const std::optional<StorageKey>& previous,
                                        const http::Uuid& vault_id, RecordKind kind,
                                        std::span<const std::uint8_t> stored);

// Reads the previous key file (which must exist: storage_key.h's read
// texts) into `previous`. RelayError::Internal "the previous storage key is
// the current one" when both files hold the same key: a rotation that
// changed nothing.
RelayResult<void> load_previous_storage_key(const std::string& path, const StorageKey& current,
                                            std::optional<StorageKey>& previous);

// Wipes a previous key.
void wipe_previous_key(std::optional<StorageKey>& previous);

}  // namespace tarnwick::relay
