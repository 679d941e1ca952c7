#include "relay/store/postgres/pg_schema.h"

#include "relay/store/postgres/pg_sql.h"

#include <fmt/format.h>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;

constexpr char SQL_BEGIN[] = "BEGIN";
constexpr char SQL_LOCK[] = "SELECT pg_advisory_xact_lock($1::bigint)";
constexpr char SQL_COMMIT[] = "COMMIT";

// Per table its CREATE TABLE, then the indexes that the reads and the purge
// use beyond the primary key; the token registry and the totals last.
constexpr const char* SCHEMA[] = {
    R"sql(CREATE TABLE IF NOT EXISTS relay_ops (
    vault_id TEXT COLLATE "C" NOT NULL,
    device_id BYTEA NOT NULL,
    seq BIGINT NOT NULL,
    payload BYTEA NOT NULL,
    payload_len BIGINT NOT NULL DEFAULT 0,
    received_at BIGINT NOT NULL,
    PRIMARY KEY (vault_id, device_id, seq)))sql",
    "CREATE INDEX IF NOT EXISTS idx_relay_ops_ttl ON relay_ops(received_at)",
    R"sql(CREATE TABLE IF NOT EXISTS relay_checkpoints (
    vault_id TEXT COLLATE "C" NOT NULL,
    device_id BYTEA NOT NULL,
    timestamp BIGINT NOT NULL,
    payload BYTEA NOT NULL,
    payload_len BIGINT NOT NULL DEFAULT 0,
    device_seq BIGINT NOT NULL DEFAULT 0,
    received_at BIGINT NOT NULL,
    PRIMARY KEY (vault_id, device_id, timestamp)))sql",
    "CREATE INDEX IF NOT EXISTS idx_relay_checkpoints_ttl ON relay_checkpoints(received_at)",
    R"sql(CREATE TABLE IF NOT EXISTS relay_snapshots (
    vault_id TEXT COLLATE "C" NOT NULL,
    device_id BYTEA NOT NULL,
    created_at BIGINT NOT NULL,
    payload BYTEA NOT NULL,
    payload_len BIGINT NOT NULL DEFAULT 0,
    received_at BIGINT NOT NULL,
    PRIMARY KEY (vault_id, device_id, created_at)))sql",
    "CREATE INDEX IF NOT EXISTS idx_relay_snapshots_ttl ON relay_snapshots(received_at)",
    R"sql(CREATE TABLE IF NOT EXISTS relay_approvals (
    vault_id TEXT COLLATE "C" NOT NULL,
    request_id BYTEA NOT NULL,
    updated_at BIGINT NOT NULL,
    payload BYTEA NOT NULL,
    payload_len BIGINT NOT NULL DEFAULT 0,
    received_at BIGINT NOT NULL,
    PRIMARY KEY (vault_id, request_id)))sql",
    "CREATE INDEX IF NOT EXISTS idx_relay_approvals_vault ON relay_approvals(vault_id, updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_relay_approvals_ttl ON relay_approvals(received_at)",
    R"sql(CREATE TABLE IF NOT EXISTS relay_audits (
    vault_id TEXT COLLATE "C" NOT NULL,
    audit_id BYTEA NOT NULL,
    timestamp BIGINT NOT NULL,
    payload BYTEA NOT NULL,
    payload_len BIGINT NOT NULL DEFAULT 0,
    received_at BIGINT NOT NULL,
    PRIMARY KEY (vault_id, audit_id)))sql",
    "CREATE INDEX IF NOT EXISTS idx_relay_audits_vault ON relay_audits(vault_id, timestamp DESC)",
    "CREATE INDEX IF NOT EXISTS idx_relay_audits_ttl ON relay_audits(received_at)",
    R"sql(CREATE TABLE IF NOT EXISTS vault_auth (
    vault_id TEXT COLLATE "C" PRIMARY KEY,
    token_hash TEXT NOT NULL,
    registered_at BIGINT NOT NULL))sql",
    R"sql(CREATE TABLE IF NOT EXISTS relay_vault_totals (
    vault_id TEXT COLLATE "C" PRIMARY KEY,
    stored_bytes BIGINT NOT NULL))sql",
};

}  // namespace

asio::awaitable<RelayResult<void>> create_schema(PgConnection& conn, PgDeadline deadline) {
  PgBatch batch;
  batch.sql(SQL_BEGIN);
  batch.sql(SQL_LOCK).int8(SCHEMA_LOCK_KEY);
  for (const char* statement : SCHEMA) batch.sql(statement);
  for (const char* function : pg_sql::FUNCTIONS) batch.sql(function);
  batch.sql(SQL_COMMIT);
  auto results = co_await conn.run(batch, deadline);
  if (!results) co_return results.error();
  for (const auto& result : *results) {
    if (!result.ok()) {
      // The failed transaction ends with the session; nothing half-made stays.
      co_return RelayError::db(fmt::format("creating the schema failed: {}", result.error()));
    }
  }
  co_return RelayResult<void>{};
}

}  // namespace tarnwick::relay
