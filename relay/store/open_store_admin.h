// The operator tool's factory: a "postgres://" or "postgresql://" URI opens
// the PostgreSQL engine, anything else an existing SQLite file.
#pragma once

#include "relay/base/relay_error.h"
#include "relay/store/store_admin.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace tarnwick::relay {

enum class AdminSchema {
  Existing,  // a relay database must be there: nothing is created
  Create,    // PostgreSQL: the relay's tables are made if missing (a migration's target)
};

// Errors: as SqliteAdmin::open and PgAdmin::open; AdminSchema::Create on
// SQLite is RelayError::BadRequest.
boost::asio::awaitable<RelayResult<std::unique_ptr<StoreAdmin>>> open_store_admin(
    std::string location, AdminSchema schema = AdminSchema::Existing);

}  // namespace tarnwick::relay
