/*
 * Inspects and changes an existing SQLite database over a connection of its own, and refuses to be
 * the target of a copy. An instance leaves open() only after the expected table was found, so the
 * other methods take the schema for granted. Reads prepare one statement and step it until no row
 * is left; erasing, purging and payload replacement go through in_write_transaction, which commits
 * the whole batch or nothing. Record kinds serve as array positions, so the statement tables and
 * the per-kind counts must keep one order. No coroutine here awaits anything: each does its SQLite
 * work, lock waits included, on the thread that resumes it.
 */
#include "relay/store/sqlite/sqlite_admin.h"

#include "relay/store/record_rules.h"
#include "relay/store/sqlite/purge_sql.h"
#include "relay/store/sqlite/sqlite_stmt.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;

// Yields 1 or 0, since a table name is unique in a schema. A zero-length file is a valid empty
// database to SQLite, so opening alone would not tell it from a relay's.
constexpr char SQL_IS_RELAY_DB[] = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'vault_auth'";

// Every vault registered or holding rows: its registration, rows per kind,
// payload bytes as the quota counts them and its latest row.
constexpr char SQL_LIST_VAULTS[] = R"sql(
WITH r(vault_id, kind, n, received_at) AS (
  SELECT vault_id, 0, COALESCE(payload_len, length(payload)), received_at FROM relay_ops
  UNION ALL SELECT vault_id, 1, COALESCE(payload_len, length(payload)), received_at FROM relay_checkpoints
  UNION ALL SELECT vault_id, 2, COALESCE(payload_len, length(payload)), received_at FROM relay_snapshots
  UNION ALL SELECT vault_id, 3, COALESCE(payload_len, length(payload)), received_at FROM relay_approvals
  UNION ALL SELECT vault_id, 4, COALESCE(payload_len, length(payload)), received_at FROM relay_audits),
v(vault_id) AS (SELECT vault_id FROM vault_auth UNION SELECT vault_id FROM r)
SELECT v.vault_id, a.registered_at,
  COUNT(*) FILTER (WHERE r.kind = 0), COUNT(*) FILTER (WHERE r.kind = 1), COUNT(*) FILTER (WHERE r.kind = 2),
  COUNT(*) FILTER (WHERE r.kind = 3), COUNT(*) FILTER (WHERE r.kind = 4),
  COALESCE(SUM(r.n), 0), MAX(r.received_at)
FROM v LEFT JOIN vault_auth a ON a.vault_id = v.vault_id LEFT JOIN r ON r.vault_id = v.vault_id
GROUP BY v.vault_id, a.registered_at ORDER BY v.vault_id)sql";

// Looks in the same six tables that delete_vault empties, so a vault that has rows but no
// registration still counts as known. Each EXISTS stops at its first match, and the query returns
// exactly one row, 1 or 0. A further table with vault rows would have to be added here as well as
// to the deletions.
constexpr char SQL_VAULT_KNOWN[] = "SELECT EXISTS (SELECT 1 FROM vault_auth WHERE vault_id = ?1) OR EXISTS (SELECT 1 "
                                   "FROM relay_ops WHERE vault_id = ?1) "
                                   "OR EXISTS (SELECT 1 FROM relay_checkpoints WHERE vault_id = ?1) OR EXISTS (SELECT "
                                   "1 FROM relay_snapshots WHERE vault_id = ?1) "
                                   "OR EXISTS (SELECT 1 FROM relay_approvals WHERE vault_id = ?1) OR EXISTS (SELECT 1 "
                                   "FROM relay_audits WHERE vault_id = ?1)";
constexpr char SQL_DELETE_OPS[] = "DELETE FROM relay_ops WHERE vault_id = ?1";
constexpr char SQL_DELETE_CHECKPOINTS[] = "DELETE FROM relay_checkpoints WHERE vault_id = ?1";
constexpr char SQL_DELETE_SNAPSHOTS[] = "DELETE FROM relay_snapshots WHERE vault_id = ?1";
constexpr char SQL_DELETE_APPROVALS[] = "DELETE FROM relay_approvals WHERE vault_id = ?1";
constexpr char SQL_DELETE_AUDITS[] = "DELETE FROM relay_audits WHERE vault_id = ?1";
// Kept out of DELETE_ROWS because its count is reported as a yes or no, not as a number of
// records.
constexpr char SQL_DELETE_REGISTRATION[] = "DELETE FROM vault_auth WHERE vault_id = ?1";
// Position k fills VaultErasure::rows[k], and SQL_LIST_VAULTS numbers its kinds in the same order:
// 0 operations, 1 checkpoints, 2 snapshots, 3 approvals, 4 audits. delete_vault loops to the size
// of that rows array, so this one must not be shorter.
constexpr const char* DELETE_ROWS[] = {SQL_DELETE_OPS, SQL_DELETE_CHECKPOINTS, SQL_DELETE_SNAPSHOTS,
                                       SQL_DELETE_APPROVALS, SQL_DELETE_AUDITS};

constexpr char SQL_REGISTRATIONS[] = "SELECT vault_id, token_hash, registered_at FROM vault_auth ORDER BY vault_id";

// Per table: its rows in key order after (?1 vault, ?2 id, ?3 number), at
// most ?4; and the envelope's replacement where the row still holds ?4.
// Approvals and audits are keyed by vault and id alone: adding the number to
// the order changes nothing.
#define TARNWICK_READ_SEALED(table, id, number, extra)                                                \
  "SELECT vault_id, " id ", " number ", " extra ", payload, COALESCE(payload_len, length(payload)), " \
  "received_at FROM " table " WHERE (vault_id, " id ", " number ") > (?1, ?2, ?3) "                   \
  "ORDER BY vault_id, " id ", " number " LIMIT ?4"
// The comparison with ?4 makes this a compare-and-swap: a row that was rewritten or deleted since
// it was read matches nothing and is not counted. Only the payload column is written; payload_len
// and received_at stay as they were.
#define TARNWICK_REPLACE_SEALED(table, id, number) \
  "UPDATE " table " SET payload = ?5 WHERE vault_id = ?1 AND " id " = ?2 AND " number " = ?3 AND payload = ?4"
// The two statements for one table. They are string literals, which gives them the static storage
// that SqliteConnection::prepare needs for its cache key.
struct KindSql {
  const char* read;
  const char* replace;
};
// Indexed by kind_index(), so the entries must follow its numbering. Checkpoints alone have a
// device_seq to select; the others select a literal 0 in its place, which keeps the column
// positions equal for read_sealed.
constexpr KindSql KIND_SQL[] = {
    {TARNWICK_READ_SEALED("relay_ops", "device_id", "seq", "0"),
     TARNWICK_REPLACE_SEALED("relay_ops", "device_id", "seq")},
    {TARNWICK_READ_SEALED("relay_checkpoints", "device_id", "timestamp", "device_seq"),
     TARNWICK_REPLACE_SEALED("relay_checkpoints", "device_id", "timestamp")},
    {TARNWICK_READ_SEALED("relay_snapshots", "device_id", "created_at", "0"),
     TARNWICK_REPLACE_SEALED("relay_snapshots", "device_id", "created_at")},
    {TARNWICK_READ_SEALED("relay_approvals", "request_id", "updated_at", "0"),
     TARNWICK_REPLACE_SEALED("relay_approvals", "request_id", "updated_at")},
    {TARNWICK_READ_SEALED("relay_audits", "audit_id", "timestamp", "0"),
     TARNWICK_REPLACE_SEALED("relay_audits", "audit_id", "timestamp")},
};
#undef TARNWICK_READ_SEALED
#undef TARNWICK_REPLACE_SEALED

// Views the bytes as characters without copying or checking them. Ids go into comparisons as text
// because SQLite never treats a blob as equal to a text value, even with the same bytes.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Clamps instead of wrapping: -5 becomes 0, where a bare cast would give 18446744073709551611.
std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

SqliteAdmin::SqliteAdmin(std::unique_ptr<SqliteConnection> conn, std::string path)
    : conn_(std::move(conn)), path_(std::move(path)) {}

// Defined here because the header only declares SqliteConnection, and unique_ptr needs the
// complete type to destroy it.
SqliteAdmin::~SqliteAdmin() = default;

// Checks in order that the file exists, that SQLite opens it and that it holds the table; the
// connection is closed again on each failure after that point because its unique_ptr goes out of
// scope.
RelayResult<std::unique_ptr<SqliteAdmin>> SqliteAdmin::open(const std::string& path) {
  struct stat st {};
  // A "file:" URI may carry a query part and is no path that stat() could look up, so for those a
  // missing file is left for SQLite to report.
  if (!path.starts_with("file:") && ::stat(path.c_str(), &st) != 0) {
    return RelayError::bad_request(fmt::format("no such file '{}'", path));
  }
  // No SQLITE_OPEN_CREATE: a path that names nothing must not become a database.
  auto conn = SqliteConnection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn.error();
  sqlite3_extended_result_codes((*conn)->raw(), 1);
  // Set before the first query, so that the table check below also waits for a lock held by
  // another connection.
  sqlite3_busy_timeout((*conn)->raw(), 5000);
  auto tables = (*conn)->query_int64(SQL_IS_RELAY_DB);
  // SQLite reads the file's header lazily: a file that is no database passes the open and fails
  // only at this first query. That is why a failed query and a missing table get the same answer.
  if (!tables || *tables != 1) return RelayError::bad_request(fmt::format("'{}' is not a relay database", path));
  return std::unique_ptr<SqliteAdmin>(new SqliteAdmin(std::move(*conn), path));
}

std::string SqliteAdmin::describe() const { return fmt::format("SQLite database {}", path_); }

// BEGIN IMMEDIATE takes the write lock up front, so waiting for another writer happens before
// `work` has done anything. `work` must return a RelayResult, must not begin a transaction itself,
// and must have released its statements when it returns, as local SqliteStmt objects do.
template <class Work>
auto SqliteAdmin::in_write_transaction(Work work) -> decltype(work()) {
  if (auto begun = conn_->run(SQL_BEGIN_IMMEDIATE); !begun) return begun.error();
  auto result = work();
  if (!result) {
    // The error already sits in `result` as a copy, so the rollback cannot overwrite its message.
    conn_->rollback_if_open();
    return result;
  }
  // A COMMIT that fails, for example as busy, can leave the transaction open; without the rollback
  // the next BEGIN on this connection would fail.
  if (auto committed = conn_->run(SQL_COMMIT); !committed) {
    conn_->rollback_if_open();
    return committed.error();
  }
  return result;
}

// Columns are 0 vault, 1 registration time, 2 to 6 the counts, 7 the bytes and 8 the latest row. A
// registered vault with no rows still gives one line through the LEFT JOIN: its counts are 0, its
// bytes are coalesced to 0 and its latest time is NULL.
asio::awaitable<RelayResult<std::vector<VaultSummary>>> SqliteAdmin::list_vaults() {
  auto stmt = conn_->prepare(SQL_LIST_VAULTS);
  if (!stmt) co_return stmt.error();
  std::vector<VaultSummary> vaults;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return row.error();
    if (!*row) break;
    VaultSummary v{.vault_id = std::string(stmt->column_text(0))};
    // NULL means the vault has rows but no registration; the field then stays unset rather than
    // becoming time 0.
    if (stmt->column_type(1) != SQLITE_NULL) v.registered_at = non_negative(stmt->column_int64(1));
    // Kind k is in column 2 + k, so audits, kind 4, come from column 6. A longer rows array would
    // run into the byte sum in column 7.
    for (std::size_t k = 0; k < v.rows.size(); ++k) v.rows[k] = non_negative(stmt->column_int64(2 + int(k)));
    v.stored_bytes = non_negative(stmt->column_int64(7));
    if (stmt->column_type(8) != SQLITE_NULL) v.last_push = non_negative(stmt->column_int64(8));
    vaults.push_back(std::move(v));
  }
  co_return vaults;
}

// Returns an empty optional for an unknown vault, otherwise the number of rows removed per kind.
// All six deletions share one transaction, so a failure in a late table brings back the rows of
// the earlier ones.
asio::awaitable<RelayResult<std::optional<VaultErasure>>> SqliteAdmin::delete_vault(http::Uuid vault) {
  const std::string id = vault.to_string();
  // Rows deleted by one statement bound to the vault.
  auto remove = [&](const char* sql) -> RelayResult<std::uint64_t> {
    auto stmt = conn_->prepare(sql);
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind_text(1, id); !bound) return bound.error();
    if (auto ran = stmt->run(); !ran) return ran.error();
    // Read right after the run, because the count belongs to the connection and the next deletion
    // replaces it.
    return non_negative(stmt->changes());
  };
  // Asked before the write transaction, so that an unknown vault leaves
  // the file as it was (a transaction, even an empty one, writes to it).
  bool present = false;
  {  // the statement resets at the end of the block: its read ends there
    auto known = conn_->prepare(SQL_VAULT_KNOWN);
    if (!known) co_return known.error();
    if (auto bound = known->bind_text(1, id); !bound) co_return bound.error();
    auto row = known->step();
    if (!row) co_return row.error();
    present = *row && known->column_int64(0) != 0;
  }
  if (!present) co_return std::optional<VaultErasure>{};
  // Capturing by reference works because the lambda runs to its end inside this call, while the
  // coroutine's locals are alive.
  co_return in_write_transaction([&]() -> RelayResult<std::optional<VaultErasure>> {
    VaultErasure erased;
    for (std::size_t k = 0; k < erased.rows.size(); ++k) {
      auto n = remove(DELETE_ROWS[k]);
      if (!n) return n.error();
      erased.rows[k] = *n;
    }
    auto registration = remove(SQL_DELETE_REGISTRATION);
    if (!registration) return registration.error();
    erased.registration = *registration > 0;
    return std::optional<VaultErasure>(erased);
  });
}

asio::awaitable<RelayResult<void>> SqliteAdmin::purge_expired(std::uint64_t ttl_hours) {
  // Computed once, before waiting for the lock, so that every step applies the same cutoff however
  // long the purge takes.
  const std::uint64_t cutoff = purge_cutoff_ms(system_wall_clock_ms(), ttl_hours_to_ms(ttl_hours));
  co_return in_write_transaction([&]() -> RelayResult<void> {
    for (const PurgeStep& step : PURGE_STEPS) {
      auto stmt = conn_->prepare(step.remove);
      if (!stmt) return stmt.error();
      if (auto bound = stmt->bind_int64(1, static_cast<std::int64_t>(cutoff)); !bound) return bound.error();
      if (auto ran = stmt->run(); !ran) return ran.error();
    }
    return {};
  });
}

// Pages by key rather than by offset: the vault, id and number of the last row returned make the
// next cursor. The comparison runs column by column, so after (v1, d1, 5) come (v1, d1, 6) and
// then (v1, d2, 1). Rows deleted between two pages therefore cannot shift later ones out of view.
asio::awaitable<RelayResult<std::vector<SealedRow>>> SqliteAdmin::read_sealed(RecordKind kind,
                                                                              std::optional<SealedCursor> after,
                                                                              std::size_t limit) {
  auto stmt = conn_->prepare(KIND_SQL[kind_index(kind)].read);
  if (!stmt) co_return stmt.error();
  // A first page has no cursor; starting from the smallest 64-bit number keeps negative numbers
  // from being cut off.
  const SealedCursor from = after ? *after : SealedCursor{.number = std::numeric_limits<std::int64_t>::min()};
  if (auto b = stmt->bind_text(1, from.vault_id); !b) co_return b.error();
  if (auto b = stmt->bind_text(2, as_text(from.id)); !b) co_return b.error();
  if (auto b = stmt->bind_int64(3, from.number); !b) co_return b.error();
  // A limit of 0 returns no rows. SQLite takes a negative LIMIT as none, so a size above the
  // signed range would lift the bound.
  if (auto b = stmt->bind_int64(4, static_cast<std::int64_t>(limit)); !b) co_return b.error();
  std::vector<SealedRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return row.error();
    if (!*row) break;
    // Both spans point into SQLite's memory and end with the next step(), hence the copies made
    // below.
    const auto id = stmt->column_blob(1);
    const auto payload = stmt->column_blob(4);
    // The integers are kept signed and unclamped: `number` has to match the stored value again in
    // the cursor and in replace_sealed.
    rows.push_back(SealedRow{.kind = kind,
                             .vault_id = std::string(stmt->column_text(0)),
                             .id = Bytes(id.begin(), id.end()),
                             .number = stmt->column_int64(2),
                             .device_seq = stmt->column_int64(3),
                             .payload = Bytes(payload.begin(), payload.end()),
                             .payload_len = stmt->column_int64(5),
                             .received_at = stmt->column_int64(6)});
  }
  co_return rows;
}

asio::awaitable<RelayResult<std::vector<Registration>>> SqliteAdmin::registrations() {
  auto stmt = conn_->prepare(SQL_REGISTRATIONS);
  if (!stmt) co_return stmt.error();
  std::vector<Registration> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return row.error();
    if (!*row) break;
    out.push_back(
        {std::string(stmt->column_text(0)), std::string(stmt->column_text(1)), non_negative(stmt->column_int64(2))});
  }
  co_return out;
}

asio::awaitable<RelayResult<std::uint64_t>> SqliteAdmin::insert_registrations(std::vector<Registration>) {
  co_return RelayError::bad_request("copying into an SQLite database is not offered: the target is PostgreSQL");
}

asio::awaitable<RelayResult<std::uint64_t>> SqliteAdmin::insert_sealed(std::vector<SealedRow>) {
  co_return RelayError::bad_request("copying into an SQLite database is not offered: the target is PostgreSQL");
}

asio::awaitable<RelayResult<void>> SqliteAdmin::rebuild_totals() { co_return RelayResult<void>{}; }

// Returns how many rows were really replaced. With three replacements of which one row has been
// purged meanwhile, the result is 2 and those two are committed; an SQLite error undoes the whole
// batch.
asio::awaitable<RelayResult<std::uint64_t>> SqliteAdmin::replace_sealed(std::vector<SealedReplacement> replacements) {
  co_return in_write_transaction([&]() -> RelayResult<std::uint64_t> {
    std::uint64_t replaced = 0;
    for (const SealedReplacement& r : replacements) {
      auto stmt = conn_->prepare(KIND_SQL[kind_index(r.row.kind)].replace);
      if (!stmt) return stmt.error();
      if (auto b = stmt->bind_text(1, r.row.vault_id); !b) return b.error();
      if (auto b = stmt->bind_text(2, as_text(r.row.id)); !b) return b.error();
      if (auto b = stmt->bind_int64(3, r.row.number); !b) return b.error();
      // Blobs are bound without a copy. Both vectors belong to `replacements`, which the coroutine
      // holds by value until the statement is done.
      if (auto b = stmt->bind_blob(4, r.row.payload); !b) return b.error();
      if (auto b = stmt->bind_blob(5, r.sealed); !b) return b.error();
      if (auto ran = stmt->run(); !ran) return ran.error();
      replaced += non_negative(stmt->changes());
    }
    return replaced;
  });
}

asio::awaitable<RelayResult<void>> SqliteAdmin::backup(std::string out) {
  struct stat st {};
  // lstat() does not follow links, so even a dangling symbolic link counts as existing and nothing
  // is written through it.
  if (::lstat(out.c_str(), &st) == 0) co_return RelayError::bad_request(fmt::format("'{}' exists already", out));
  auto target = SqliteConnection::open(out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!target) co_return target.error();
  // The destination comes first. SQLite records a failure of this call on the destination, which
  // is why its message is read from there.
  sqlite3_backup* copy = sqlite3_backup_init((*target)->raw(), "main", conn_->raw(), "main");
  if (copy == nullptr) co_return RelayError::db((*target)->last_error());
  // One step copies every page inside one read transaction: a consistent
  // state, and in WAL mode the relays' commits go on meanwhile.
  int rc = SQLITE_OK;
  // Sleeps at most 50 times for 100 ms, 5 seconds in all, besides any wait inside a step. Results
  // other than busy or locked end the loop at once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // -1 asks for all remaining pages, so success is SQLITE_DONE, not SQLITE_OK.
    rc = sqlite3_backup_step(copy, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(100);
  }
  // Must come before the target is closed, since the backup object still uses both connections.
  sqlite3_backup_finish(copy);
  if (rc != SQLITE_DONE) {
    // Closes the target before its file is removed; the message below comes from the result code
    // because the handle is gone by then.
    target->reset();
    (void)::unlink(out.c_str());  // a partial copy restores nothing
    co_return RelayError::db(fmt::format("backup failed: {}", sqlite3_errstr(rc)));
  }
  co_return RelayResult<void>{};
}

}  // namespace tarnwick::relay
