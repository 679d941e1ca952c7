#include "relay/store/previous_key.h"

#include "relay/store/storage_key.h"

#include <sodium.h>

namespace tarnwick::relay {

RelayResult<Bytes> open_envelope_either(const StorageKey& current, const std::optional<StorageKey>& previous,
                                        const http::Uuid& vault_id, RecordKind kind,
                                        std::span<const std::uint8_t> stored) {
  auto opened = open_envelope(current, vault_id, kind, stored);
  if (opened || !previous) return opened;
  auto old = open_envelope(*previous, vault_id, kind, stored);
  if (old) return old;
  return opened;
}

RelayResult<void> load_previous_storage_key(const std::string& path, const StorageKey& current,
                                            std::optional<StorageKey>& previous) {
  StorageKey key{};
  if (auto read = read_storage_key(path, key); !read) return read.error();
  if (sodium_memcmp(key.data(), current.data(), key.size()) == 0) {
    sodium_memzero(key.data(), key.size());
    return RelayError::internal("the previous storage key is the current one: '" + path + "'");
  }
  wipe_previous_key(previous);
  previous = key;
  sodium_memzero(key.data(), key.size());
  return {};
}

void wipe_previous_key(std::optional<StorageKey>& previous) {
  if (previous) sodium_memzero(previous->data(), previous->size());
  previous.reset();
}

}  // namespace tarnwick::relay
