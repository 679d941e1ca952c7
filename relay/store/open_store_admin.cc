/*
 * Chooses the admin engine by the form of the location and returns it behind the StoreAdmin
 * interface, passing on the engine's own error if it cannot be opened.
 */
#include "relay/store/open_store_admin.h"

#include "relay/store/postgres/pg_admin.h"
#include "relay/store/postgres/pg_store.h"
#include "relay/store/sqlite/sqlite_admin.h"

namespace tarnwick::relay {

boost::asio::awaitable<RelayResult<std::unique_ptr<StoreAdmin>>> open_store_admin(std::string location,
                                                                                  AdminSchema schema) {
  if (is_postgres_uri(location)) {
    auto pg = co_await PgAdmin::open(location, schema == AdminSchema::Create ? PgSchema::Create : PgSchema::Existing);
    if (!pg) co_return pg.error();
    co_return std::unique_ptr<StoreAdmin>(std::move(*pg));
  }
  // Refused before SqliteAdmin::open is called, so a mistaken migration target does not touch the
  // file.
  if (schema == AdminSchema::Create) {
    co_return RelayError::bad_request("the target must be a postgres:// URI");
  }
  auto sqlite = SqliteAdmin::open(location);
  if (!sqlite) co_return sqlite.error();
  co_return std::unique_ptr<StoreAdmin>(std::move(*sqlite));
}

}  // namespace tarnwick::relay
