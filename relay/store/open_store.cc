/*
 * Opens the engine that the location selects and hands it back as a RelayStore, so callers need
 * not know which one runs. On both paths the main key is set at opening and the previous key is
 * accepted before the store is returned, so no caller can read before both keys are in place. The
 * first error ends the opening and is returned.
 */
#include "relay/store/open_store.h"

#include "core/platform/usable_cpus.h"
#include "relay/store/postgres/pg_store.h"
#include "relay/store/sqlite/store_service.h"

#include <algorithm>

namespace tarnwick::relay {

RelayResult<std::shared_ptr<RelayStore>> open_store(StoreOptions options) {
  // One number sizes both engines: 8 threads give PostgreSQL 16 * 8 = 128 connections unless the
  // option sets them, and SQLite 8 readers.
  const unsigned threads = options.threads.value_or(core::usable_cpus());
  if (is_postgres_uri(options.location)) {
    // A key made up per instance would seal what the others cannot open.
    if (!options.storage_key) {
      return RelayError::internal(
          "a PostgreSQL --db needs --storage-key PATH: the key file that every instance of the cluster shares");
    }
    auto store = PgStore::open(PgStoreOptions{.conninfo = options.location,
                                              .key_path = *options.storage_key,
                                              .ttl_hours = options.ttl_hours,
                                              .max_buffer_bytes = options.max_buffer_bytes,
                                              .connections = static_cast<std::size_t>(
                                                  options.connections.value_or(PG_CONNECTIONS_PER_THREAD * threads)),
                                              .request_timeout = options.request_timeout,
                                              .on_commit = options.on_commit});
    if (!store) return store.error();
    if (options.previous_storage_key) {
      if (auto accepted = (*store)->accept_previous_key(*options.previous_storage_key); !accepted) {
        return accepted.error();
      }
    }
    return std::shared_ptr<RelayStore>(std::move(*store));
  }
  auto db = RelayDb::open(options.location, options.ttl_hours, options.max_buffer_bytes, {},
                          options.storage_key.value_or(""));
  if (!db) return db.error();
  if (options.previous_storage_key) {
    if (auto accepted = db->accept_previous_key(*options.previous_storage_key); !accepted) return accepted.error();
  }
  // The purge and the previous key both need `db` directly, so they must come before it is moved
  // into the service.
  db->purge_expired();
  // At least two readers, even with one thread: 1 gives 2, while 6 stays 6.
  const unsigned readers = std::max(2u, threads);
  auto store = StoreService::start(std::move(*db), {.readers = readers, .on_commit = options.on_commit});
  if (!store) return store.error();
  return std::shared_ptr<RelayStore>(std::move(*store));
}

std::string loggable_location(std::string_view location) {
  return is_postgres_uri(location) ? redacted_uri(location) : std::string(location);
}

}  // namespace tarnwick::relay
