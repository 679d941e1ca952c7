// The storage key file: exactly 32 raw bytes beside the database, named
// after the database file ("relay.db" -> "relay.db.storage_key"), created
// once with owner-only permissions and never rewritten by the relay; and the
// key's one copy in memory, shared by every connection of a store.
#pragma once

#include "core/platform/secure_bytes.h"
#include "core/platform/zeroizing.h"
#include "relay/base/relay_error.h"
#include "relay/store/envelope.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::relay {

// The storage key in memory: one block per store, locked into RAM, left out
// of core dumps and registered in SENSITIVE_REGIONS (best effort, as for
// core::SecureBytes), wiped when the last copy of the handle goes. Copies
// share that block, so the writer, every reader connection and the threads
// that seal read the same bytes and no other copy exists. Read-only: any
// thread may use it.
class SharedStorageKey {
 public:
  // A new block holding `key`; the caller wipes its own bytes.
  explicit SharedStorageKey(const StorageKey& key);

  const StorageKey& value() const { return held_->key.value(); }
  // The block's protection, for checks.
  const core::SensitiveMemoryGuard& guard() const { return *held_->guard; }

 private:
  struct Held {
    explicit Held(const StorageKey& value);
    ~Held();  // wipes the key before the guard lets its page go
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    core::ZeroizingKey key;
    std::optional<core::SensitiveMemoryGuard> guard;
  };
  std::shared_ptr<const Held> held_;
};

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
// Every copy of the key on the way is wiped.
RelayResult<SharedStorageKey> load_or_create_storage_key(const std::string& key_path);

// Reads an existing key file and never creates one (a key being rotated
// out, the operator's tool): the "read relay storage key" and "invalid relay
// storage key length" texts above.
RelayResult<SharedStorageKey> read_storage_key(const std::string& key_path);

}  // namespace tarnwick::relay
