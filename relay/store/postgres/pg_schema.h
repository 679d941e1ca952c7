// The PostgreSQL schema: the SQLite store's tables and columns, with BIGINT
// for the 64-bit numbers (which keep their bit patterns) and BYTEA for sealed
// payloads and for the clients' identifiers (device, request and audit ids):
// those are any UTF-8 text, U+0000 included, which PostgreSQL text cannot
// hold, and bytea compares them byte by byte, as SQLite orders them. Vault
// ids are canonical UUID texts in byte order (COLLATE "C"). Plus
// relay_vault_totals: each vault's stored payload bytes, kept in step by
// every push and purge, so that the quota check reads one row. Plus the
// functions that check a token and admit a push (pg_sql.h), replaced at
// every start: the running relay's own are the ones in use.
#pragma once

#include "relay/base/relay_error.h"
#include "relay/store/postgres/pg_connection.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace tarnwick::relay {

// Advisory lock keys of the relay's cluster-wide work.
inline constexpr std::int64_t SCHEMA_LOCK_KEY = 0x7477726c00000001;  // creating or upgrading the schema
inline constexpr std::int64_t PURGE_LOCK_KEY = 0x7477726c00000002;   // the TTL purge

// Creates whatever is missing, in one transaction under SCHEMA_LOCK_KEY, so
// that instances starting together neither race nor fail. Idempotent.
// RelayError::Db with the server's message on failure, or past `deadline`.
boost::asio::awaitable<RelayResult<void>> create_schema(PgConnection& conn, PgDeadline deadline);

}  // namespace tarnwick::relay
