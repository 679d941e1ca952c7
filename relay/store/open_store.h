// The one place that knows every store engine: --db picks PostgreSQL for a
// "postgres://" or "postgresql://" URI and SQLite for anything else
// (stateless mode opens the private SQLite store ":memory:" for its
// registrations, unless they live in Redis: open_vault_registry.h).
#pragma once

#include "relay/base/relay_error.h"
#include "relay/store/record_rules.h"
#include "relay/store/relay_store.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::relay {

inline constexpr std::uint64_t PG_CONNECTIONS_PER_THREAD = 16;

struct StoreOptions {
  std::string location;  // --db; ":memory:" for the private store of stateless mode
  std::uint64_t ttl_hours = DEFAULT_TTL_HOURS;
  std::uint64_t max_buffer_bytes = DEFAULT_MAX_BUFFER_BYTES;
  // --storage-key; SQLite defaults to "<db>.storage_key", PostgreSQL needs it.
  std::optional<std::string> storage_key;
  // --previous-storage-key: during a rotation, the key that payloads not
  // yet resealed are under (previous_key.h).
  std::optional<std::string> previous_storage_key;
  // PostgreSQL: the pool's size; unset: PG_CONNECTIONS_PER_THREAD per io
  // thread. Each connection carries one push at a time, and a push waits
  // for its commit to be flushed: pushes in flight need connections.
  std::optional<std::uint64_t> connections;
  // PostgreSQL: each request's longest wait for the database.
  std::chrono::milliseconds request_timeout{5000};
  // The io threads. SQLite: pulls read on this many connections of their
  // own (at least 2). Unset: one per CPU the process may use.
  std::optional<unsigned> threads;
  // Told of each push transaction's time, begin to commit (may be empty).
  CommitObserver on_commit;
};

// Opens the engine, creates or upgrades its schema and runs a first purge.
// Errors: RelayError::Db for the database, RelayError::Internal for the key
// file, and RelayError::Internal "a PostgreSQL --db needs --storage-key
// PATH: ..." when a PostgreSQL store is given no key file.
RelayResult<std::shared_ptr<RelayStore>> open_store(StoreOptions options);

// `location` as log lines may show it: a URI's password replaced by "***".
std::string loggable_location(std::string_view location);

}  // namespace tarnwick::relay
