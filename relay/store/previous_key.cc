/*
 * Opens stored records during a key rotation, trying the previous key only after the current one
 * fails, and loads that previous key, refusing one that equals the current key.
 */
#include "relay/store/previous_key.h"

#include <sodium.h>

namespace tarnwick::relay {

RelayResult<Bytes> open_envelope_either(const SharedStorageKey& current,
                                        const std::optional<SharedStorageKey>& previous, const http::Uuid& vault_id,
                                        RecordKind kind, std::span<const std::uint8_t> stored) {
  auto opened = open_envelope(current.value(), vault_id, kind, stored);
  if (opened || !previous) return opened;
  auto old = open_envelope(previous->value(), vault_id, kind, stored);
  if (old) return old;
  return opened;
}

RelayResult<SharedStorageKey> load_previous_storage_key(const std::string& path, const SharedStorageKey& current) {
  auto key = read_storage_key(path);
  if (!key) return key.error();
  // Compares in constant time, so that timing does not tell how many leading bytes of the two keys
  // agree.
  if (sodium_memcmp(key->value().data(), current.value().data(), current.value().size()) == 0) {
    return RelayError::internal("the previous storage key is the current one: '" + path + "'");
  }
  return key;
}

}  // namespace tarnwick::relay
