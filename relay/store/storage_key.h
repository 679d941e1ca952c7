// The storage key file: exactly 32 raw bytes beside the database, named
// after the database file ("relay.db" -> "relay.db.storage_key"), created
// once with owner-only permissions and never rewritten by the relay.
#pragma once

#include "relay/base/relay_error.h"
#include "relay/store/envelope.h"

#include <string>
#include <string_view>

namespace tarnwick::relay {

inline constexpr std::string_view STORAGE_KEY_SUFFIX = ".storage_key";

// The key file path of a database path: its final component plus
// ".storage_key", in the same directory. A final component that is not valid
// UTF-8 is replaced by "relay.db"; a path without a final component (empty,
// a root, or ending in "..") gets "relay.db.storage_key" appended to it.
std::string storage_key_path(std::string_view db_path);

// Reads the key file if it exists, else creates it (mode 0600) with a fresh
// random key: written and fsynced under a temporary name beside it, linked
// to its name, then its directory fsynced so that the new entry survives a
// crash. Losing a race against another process (or thread) that creates the
// file first means reading that process's key, which is complete by then. On failure
// returns RelayError::Internal with one of the texts
//   "create relay storage key '{path}': {os error}"
//   "write relay storage key: {os error}"
//   "read relay storage key: {os error}"
//   "invalid relay storage key length in '{path}': expected 32, got {n}"
// and leaves `key` zeroed.
RelayResult<void> load_or_create_storage_key(const std::string& key_path, StorageKey& key);

// Reads an existing key file and never creates one (the operator's tool):
// the "read relay storage key" and "invalid relay storage key length" texts
// above; `key` zeroed on failure.
RelayResult<void> read_storage_key(const std::string& key_path, StorageKey& key);

}  // namespace tarnwick::relay
