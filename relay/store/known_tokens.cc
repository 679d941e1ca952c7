/*
 * Remembers token hashes by vault in a map that is read and changed only under the mutex, so that
 * matches() can answer without a database query.
 */
#include "relay/store/known_tokens.h"

#include "core/crypto/constant_time.h"

#include <functional>

namespace tarnwick::relay {

std::size_t KnownTokens::UuidHash::operator()(const http::Uuid& id) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
}

bool KnownTokens::matches(const http::Uuid& vault, std::string_view token_hash) const {
  std::lock_guard lock(mutex_);
  const auto it = hashes_.find(vault);
  return it != hashes_.end() && core::constant_time_equal(it->second, token_hash);
}

void KnownTokens::remember(const http::Uuid& vault, std::string_view token_hash) {
  std::lock_guard lock(mutex_);
  // Overwriting a vault already held needs no room, so only a new vault empties a full table. With
  // capacity 2 and vaults 1 and 2 held, remembering 3 leaves just 3.
  if (hashes_.size() >= capacity_ && !hashes_.contains(vault)) hashes_.clear();
  hashes_.insert_or_assign(vault, std::string(token_hash));
}

void KnownTokens::forget(const http::Uuid& vault) {
  std::lock_guard lock(mutex_);
  hashes_.erase(vault);
}

void KnownTokens::clear() {
  std::lock_guard lock(mutex_);
  hashes_.clear();
}

}  // namespace tarnwick::relay
