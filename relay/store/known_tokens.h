// KnownTokens: the vault registrations this process has seen, each vault
// with its token hash. A registration is never changed or removed, by any
// instance, so what was seen once stays true: a request that carries the
// hash its vault was seen with (compared in constant time) needs no token
// check from the database. Anything else is still the database's to decide
// (a refusal too: while the database is away, every request that needs it
// answers the same).
//
// Bounded: at most `capacity` vaults; a full table starts over empty (each
// vault in use is then read again once). Thread-safe: one mutex around the
// map's own work.
#pragma once

#include "http/uuid.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::relay {

class KnownTokens {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 65536;
  explicit KnownTokens(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}

  // True when `vault` was seen registered under exactly `token_hash`.
  bool matches(const http::Uuid& vault, std::string_view token_hash) const;
  // After the database confirmed that `vault` is registered under `token_hash`.
  void remember(const http::Uuid& vault, std::string_view token_hash);
  // After the database refused a remembered hash: the operator erased the
  // vault (tarnwick-relay-admin vault delete), the one change a
  // registration sees.
  void forget(const http::Uuid& vault);
  // Everything: another writer may have erased any vault.
  void clear();

 private:
  struct UuidHash {
    std::size_t operator()(const http::Uuid& id) const noexcept;
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<http::Uuid, std::string, UuidHash> hashes_;
};

}  // namespace tarnwick::relay
