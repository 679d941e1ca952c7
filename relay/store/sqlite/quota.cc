// The per-vault stored payload total behind the push quota.
//
// Summing the five tables costs time proportional to the vault's rows, and
// the quota check runs on the store's one writer for every push. So the sum
// is taken once per vault and then maintained by the writes and purges of
// this connection (vault_totals.h), and taken again only after another
// connection has committed to the same file.

#include "relay/store/sqlite/relay_db.h"
#include "relay/store/sqlite/sqlite_stmt.h"
#include "relay/store/sqlite/use_guard.h"
#include "relay/store/sqlite/vault_totals.h"

namespace tarnwick::relay {
namespace {

constexpr const char* TABLE_SUMS[] = {
    "SELECT COALESCE(SUM(COALESCE(payload_len, length(payload))), 0) FROM relay_ops WHERE vault_id = ?1",
    "SELECT COALESCE(SUM(COALESCE(payload_len, length(payload))), 0) FROM relay_checkpoints WHERE vault_id = ?1",
    "SELECT COALESCE(SUM(COALESCE(payload_len, length(payload))), 0) FROM relay_snapshots WHERE vault_id = ?1",
    "SELECT COALESCE(SUM(COALESCE(payload_len, length(payload))), 0) FROM relay_approvals WHERE vault_id = ?1",
    "SELECT COALESCE(SUM(COALESCE(payload_len, length(payload))), 0) FROM relay_audits WHERE vault_id = ?1",
};

RelayResult<std::uint64_t> sum_tables(SqliteConnection& conn, const std::string& vault_text) {
  std::uint64_t total = 0;
  for (const char* sql : TABLE_SUMS) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind_text(1, vault_text); !bound) return bound.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (*row) total += static_cast<std::uint64_t>(stmt->column_int64(0));
  }
  return total;
}

constexpr const char* SQL_TOTALS =
    "SELECT (SELECT COALESCE(SUM(COALESCE(payload_len, length(payload))), 0) FROM relay_ops)"
    " + (SELECT COALESCE(SUM(COALESCE(payload_len, length(payload))), 0) FROM relay_checkpoints)"
    " + (SELECT COALESCE(SUM(COALESCE(payload_len, length(payload))), 0) FROM relay_snapshots)"
    " + (SELECT COALESCE(SUM(COALESCE(payload_len, length(payload))), 0) FROM relay_approvals)"
    " + (SELECT COALESCE(SUM(COALESCE(payload_len, length(payload))), 0) FROM relay_audits),"
    " (SELECT COUNT(*) FROM vault_auth)";

}  // namespace

RelayResult<StoreTotals> RelayDb::totals() {
  StoreUseGuard guard(*in_use_);
  // One statement is one read transaction: both numbers describe one state.
  auto stmt = conn_->prepare(SQL_TOTALS);
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return StoreTotals{};
  return StoreTotals{.stored_bytes = static_cast<std::uint64_t>(stmt->column_int64(0)),
                     .vaults = static_cast<std::uint64_t>(stmt->column_int64(1))};
}

RelayResult<std::uint64_t> RelayDb::stored_bytes(const http::Uuid& vault_id) {
  StoreUseGuard guard(*in_use_);
  const std::string vault_text = vault_id.to_string();
  // One read transaction: the data_version seen and the sums describe the
  // same state of the file.
  if (auto begun = conn_->run(SQL_BEGIN); !begun) return begun.error();
  auto result = [&]() -> RelayResult<std::uint64_t> {
    if (auto synced = sync_totals_with_file(); !synced) return synced.error();
    return stored_bytes_in_transaction(vault_text);
  }();
  if (!result) {
    conn_->rollback_if_open();
    return result;
  }
  if (auto committed = conn_->run(SQL_COMMIT); !committed) {
    conn_->rollback_if_open();
    totals_->forget(vault_text);
    return committed.error();
  }
  return result;
}

RelayResult<std::uint64_t> RelayDb::stored_bytes_in_transaction(const std::string& vault_text) {
  if (auto it = totals_->bytes.find(vault_text); it != totals_->bytes.end()) return it->second;
  auto total = sum_tables(*conn_, vault_text);
  if (total) totals_->bytes.emplace(vault_text, *total);
  return total;
}

}  // namespace tarnwick::relay
