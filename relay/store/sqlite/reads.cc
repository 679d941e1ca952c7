// The reads behind a pull. Rows are streamed one at a time; a row's payload
// is opened only once the keep test has accepted it, so filtered rows cost no
// decryption and a damaged envelope in a filtered row cannot fail the read.

#include "relay/store/reads.h"

#include "http/utf8.h"
#include "relay/store/sqlite/relay_db.h"
#include "relay/store/sqlite/sqlite_stmt.h"
#include "relay/store/sqlite/use_guard.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace tarnwick::relay {
namespace {


// Gives each device's ops in sequence order, which callers receive unchanged.
constexpr char SQL_READ_OPS[] =
    "SELECT device_id, seq, payload FROM relay_ops WHERE vault_id = ?1 ORDER BY device_id, seq";
// Within a device the oldest checkpoint comes first, so when a full page cuts the list, what is
// left out for that device is never older than what was taken.
constexpr char SQL_READ_CHECKPOINTS[] =
    "SELECT device_id, timestamp, payload, device_seq FROM relay_checkpoints WHERE vault_id = ?1 "
    "ORDER BY device_id ASC, timestamp ASC";
// The inner query finds each device's newest created_at and the join fetches the row that holds
// it: snapshots at 5 and 9 give the one at 9. The vault is tested in both places because two
// vaults may use the same device id.
constexpr char SQL_READ_LATEST_SNAPSHOTS[] =
    "SELECT rs.device_id, rs.created_at, rs.payload FROM relay_snapshots rs "
    "INNER JOIN (SELECT device_id, MAX(created_at) AS latest_created FROM relay_snapshots "
    "WHERE vault_id = ?1 GROUP BY device_id) latest "
    "ON latest.device_id = rs.device_id AND latest.latest_created = rs.created_at "
    "WHERE rs.vault_id = ?1 ORDER BY rs.device_id ASC";
// A device's highest sequence may survive only in a checkpoint once its ops are purged, so both
// tables are asked. Ops up to 4 and a checkpoint with device_seq 7 give 7. The outer MAX merges
// the two rows a device can have.
constexpr char SQL_READ_VERSION_VECTOR[] =
    "SELECT device_id, MAX(max_seq) AS max_seq FROM ("
    "SELECT device_id, MAX(seq) AS max_seq FROM relay_ops WHERE vault_id = ?1 GROUP BY device_id "
    "UNION ALL "
    "SELECT device_id, MAX(device_seq) AS max_seq FROM relay_checkpoints WHERE vault_id = ?1 GROUP BY device_id"
    ") GROUP BY device_id ORDER BY device_id";
// Equal updated_at values come in ascending request_id so that replies are
// stable from one pull to the next.
constexpr char SQL_READ_APPROVALS[] =
    "SELECT request_id, updated_at, payload FROM relay_approvals WHERE vault_id = ?1 "
    "ORDER BY updated_at DESC, request_id ASC";
// The LIMIT is AUDIT_READ_LIMIT.
constexpr char SQL_READ_AUDITS[] =
    "SELECT audit_id, timestamp, payload FROM relay_audits WHERE vault_id = ?1 "
    "ORDER BY timestamp DESC, audit_id DESC LIMIT 5000";
// The limit is written into the SQL text, so this stops the build if the constant changes without
// it.
static_assert(AUDIT_READ_LIMIT == 5000);

// Names the column by position and name but leaves the stored value out of the message.
RelayError column_error(const SqliteStmt& stmt, int column, std::string_view what) {
  return RelayError::db(fmt::format("{} at column {} ({})", what, column, stmt.column_name(column)));
}

// The type is tested before the text is fetched, because SQLite would otherwise convert a number
// or blob without complaint. The view points into the current row and ends with the next step, so
// a caller that keeps the text must copy it.
RelayResult<std::string_view> text_column(const SqliteStmt& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_TEXT) return column_error(stmt, column, "invalid column type, expected text");
  const std::string_view text = stmt.column_text(column);
  if (!http::is_utf8(text)) return column_error(stmt, column, "invalid UTF-8 text");
  return text;
}

// For numbers that may use all 64 bits: the signed column is reinterpreted, not range checked, so
// a stored -1 comes back as 18446744073709551615.
RelayResult<std::uint64_t> bits_column(const SqliteStmt& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_INTEGER) {
    return column_error(stmt, column, "invalid column type, expected integer");
  }
  return static_cast<std::uint64_t>(stmt.column_int64(column));
}

// Unlike bits_column, this refuses a negative value, so a stored -1 fails the read instead of
// becoming a huge sequence number.
RelayResult<std::uint64_t> seq_column(const SqliteStmt& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_INTEGER) {
    return column_error(stmt, column, "invalid column type, expected integer");
  }
  const std::int64_t value = stmt.column_int64(column);
  if (value < 0) return column_error(stmt, column, "integral value out of range");
  return static_cast<std::uint64_t>(value);
}

// A zero-length blob passes and gives an empty span, while NULL is refused. The span, like
// text_column's view, lasts only as long as the current row.
RelayResult<std::span<const std::uint8_t>> blob_column(const SqliteStmt& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_BLOB) return column_error(stmt, column, "invalid column type, expected blob");
  return stmt.column_blob(column);
}

// In all the statements above, ?1 is the vault and the only parameter, so one bind makes them
// ready to step.
RelayResult<SqliteStmt> prepare_for_vault(SqliteConnection& conn, const char* sql, const std::string& vault_text) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_text(1, vault_text); !bound) return bound.error();
  return stmt;
}

// Testing against max - a avoids the overflow it looks for: with a = max - 2 and b = 5 the result
// is max. A byte count that wrapped round to a small number would make a full page look nearly
// empty.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Reads rows of (id text, number, payload) with every row kept, opening each
// payload under `kind`; the shape of snapshots, approvals and audits.
template <class Record, class Make>
RelayResult<std::vector<Record>> read_all(SqliteConnection& conn, const RelayDb& db, const http::Uuid& vault_id,
                                          const char* sql, RecordKind kind, Make make) {
  auto stmt = prepare_for_vault(conn, sql, vault_id.to_string());
  if (!stmt) return stmt.error();
  std::vector<Record> out;
  // Leaves only by a return: the list when the rows run out, which is empty for a vault without
  // any, or the first error, which drops what was read so far.
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return out;
    auto id = text_column(*stmt, 0);
    if (!id) return id.error();
    auto number = bits_column(*stmt, 1);
    if (!number) return number.error();
    auto sealed = blob_column(*stmt, 2);
    if (!sealed) return sealed.error();
    // No row is filtered here, so a single payload that cannot be opened fails the whole list.
    auto payload = db.decrypt_payload(vault_id, kind, *sealed);
    if (!payload) return payload.error();
    out.push_back(make(std::string(*id), *number, std::move(*payload)));
  }
}

}  // namespace

// ---- Unguarded bodies, shared by the public reads and read_pull.

namespace {

// An empty `keep` accepts every op. Any error ends the read without a partial list.
RelayResult<std::vector<RelayOp>> ops_of(SqliteConnection& conn, const RelayDb& db, const http::Uuid& vault_id,
                                         const KeepTest& keep) {
  auto stmt = prepare_for_vault(conn, SQL_READ_OPS, vault_id.to_string());
  if (!stmt) return stmt.error();
  std::vector<RelayOp> ops;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return ops;
    auto device = text_column(*stmt, 0);
    if (!device) return device.error();
    auto seq = seq_column(*stmt, 1);
    if (!seq) return seq.error();
    auto sealed = blob_column(*stmt, 2);
    if (!sealed) return sealed.error();
    // The columns were checked first, so a filtered row with a wrong column type still fails the
    // read; filtering spares only the decryption. Both tests need the device and seq anyway.
    if (keep && !keep(*device, *seq)) continue;
    auto payload = db.decrypt_payload(vault_id, RecordKind::Ops, *sealed);
    if (!payload) return payload.error();
    ops.push_back(RelayOp{std::string(*device), *seq, std::move(*payload)});
  }
}

// Takes kept checkpoints until page_full says that the next one does not fit. Without a page_full
// test the page has no limit and has_more stays false.
RelayResult<CheckpointPage> checkpoints_of(SqliteConnection& conn, const RelayDb& db, const http::Uuid& vault_id,
                                           const KeepTest& keep, const PageFullTest& page_full) {
  auto stmt = prepare_for_vault(conn, SQL_READ_CHECKPOINTS, vault_id.to_string());
  if (!stmt) return stmt.error();
  CheckpointPage page;
  std::uint64_t taken_bytes = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return page;
    auto device = text_column(*stmt, 0);
    if (!device) return device.error();
    auto timestamp = bits_column(*stmt, 1);
    if (!timestamp) return timestamp.error();
    auto sealed = blob_column(*stmt, 2);
    if (!sealed) return sealed.error();
    auto device_seq = bits_column(*stmt, 3);
    if (!device_seq) return device_seq.error();
    // Checkpoints are filtered by timestamp; device_seq is only carried along into the record.
    if (keep && !keep(*device, *timestamp)) continue;
    // Opened before the page test, which counts the payload's decrypted size. The checkpoint that
    // turns out not to fit is therefore decrypted and dropped, and if it cannot be opened the
    // whole page fails.
    auto payload = db.decrypt_payload(vault_id, RecordKind::Checkpoints, *sealed);
    if (!payload) return payload.error();
    // The first kept checkpoint is always taken, however large.
    if (!page.checkpoints.empty() && page_full &&
        page_full(page.checkpoints.size(), taken_bytes, payload->size())) {
      // Set only when a kept checkpoint was left out, so a page that ends exactly at the last one
      // reports false.
      page.has_more = true;
      return page;
    }
    taken_bytes = saturating_add(taken_bytes, payload->size());
    page.checkpoints.push_back(RelayCheckpoint{std::string(*device), *timestamp, std::move(*payload), *device_seq});
  }
}

// Fills `vector` (left partial on failure; callers then drop it).
RelayResult<void> version_vector_into(SqliteConnection& conn, const http::Uuid& vault_id, SeqMap& vector) {
  auto stmt = prepare_for_vault(conn, SQL_READ_VERSION_VECTOR, vault_id.to_string());
  if (!stmt) return stmt.error();
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return {};
    auto device = text_column(*stmt, 0);
    if (!device) return device.error();
    auto max_seq = seq_column(*stmt, 1);
    if (!max_seq) return max_seq.error();
    // The query gives one row per device, so nothing is overwritten within a read. A device with
    // neither ops nor checkpoints has no entry.
    vector[std::string(*device)] = *max_seq;
  }
}

RelayResult<std::vector<RelaySnapshot>> snapshots_of(SqliteConnection& conn, const RelayDb& db,
                                                     const http::Uuid& vault_id) {
  return read_all<RelaySnapshot>(conn, db, vault_id, SQL_READ_LATEST_SNAPSHOTS, RecordKind::Snapshots,
                                 [](std::string id, std::uint64_t n, Bytes p) {
                                   return RelaySnapshot{std::move(id), n, std::move(p)};
                                 });
}

RelayResult<std::vector<RelayApproval>> approvals_of(SqliteConnection& conn, const RelayDb& db,
                                                     const http::Uuid& vault_id) {
  return read_all<RelayApproval>(conn, db, vault_id, SQL_READ_APPROVALS, RecordKind::Approvals,
                                 [](std::string id, std::uint64_t n, Bytes p) {
                                   return RelayApproval{std::move(id), n, std::move(p)};
                                 });
}

RelayResult<std::vector<RelayAudit>> audits_of(SqliteConnection& conn, const RelayDb& db,
                                               const http::Uuid& vault_id) {
  return read_all<RelayAudit>(conn, db, vault_id, SQL_READ_AUDITS, RecordKind::Audits,
                              [](std::string id, std::uint64_t n, Bytes p) {
                                return RelayAudit{std::move(id), n, std::move(p)};
                              });
}

}  // namespace

// Holds the use guard for the whole read. The work is in ops_of, which takes no guard, so that
// read_pull can call it under its own.
RelayResult<std::vector<RelayOp>> RelayDb::read_ops(const http::Uuid& vault_id, const KeepTest& keep) {
  StoreUseGuard guard(*in_use_);
  return ops_of(*conn_, *this, vault_id, keep);
}

RelayResult<CheckpointPage> RelayDb::read_checkpoints(const http::Uuid& vault_id, const KeepTest& keep,
                                                      const PageFullTest& page_full) {
  StoreUseGuard guard(*in_use_);
  return checkpoints_of(*conn_, *this, vault_id, keep, page_full);
}

RelayResult<std::vector<RelaySnapshot>> RelayDb::read_latest_snapshots(const http::Uuid& vault_id) {
  StoreUseGuard guard(*in_use_);
  return snapshots_of(*conn_, *this, vault_id);
}

// On failure the half-filled map is dropped and the caller gets the error alone.
RelayResult<SeqMap> RelayDb::read_version_vector(const http::Uuid& vault_id) {
  StoreUseGuard guard(*in_use_);
  SeqMap vector;
  if (auto read = version_vector_into(*conn_, vault_id, vector); !read) return read.error();
  return vector;
}

// Returns all of the vault's stored approvals, most recently updated first; nothing is cut off.
RelayResult<std::vector<RelayApproval>> RelayDb::pull_latest_approvals(const http::Uuid& vault_id) {
  StoreUseGuard guard(*in_use_);
  return approvals_of(*conn_, *this, vault_id);
}

// Returns the newest 5000 audits at most; among equal timestamps the higher audit_id comes first.
// With 5001 stored, the oldest is left out.
RelayResult<std::vector<RelayAudit>> RelayDb::pull_latest_audits(const http::Uuid& vault_id) {
  StoreUseGuard guard(*in_use_);
  return audits_of(*conn_, *this, vault_id);
}

RelayResult<PullOpsResponse> RelayDb::read_pull(const http::Uuid& vault_id, const PullFilter& filter) {
  StoreUseGuard guard(*in_use_);
  // Without one transaction around all the reads, a push committed by another connection between
  // them could put a sequence number into the version vector whose op is not in the reply.
  if (auto begun = conn_->run(SQL_BEGIN); !begun) return begun.error();
  // The lambda lets each failed read return at once and still pass through the single place below
  // that ends the transaction.
  auto response = [&]() -> RelayResult<PullOpsResponse> {
    PullOpsResponse out;
    // A checkpoints-only pull skips the other reads, leaving ops, version_vector, snapshots,
    // approvals and audits as they were default-constructed.
    if (!filter.checkpoints_only) {
      auto ops = ops_of(*conn_, *this, vault_id, keep_after(filter.since));
      if (!ops) return ops.error();
      out.ops = std::move(*ops);
      // The vector covers the whole vault, not just the ops that passed filter.since, so it can
      // name devices that have no op in this reply.
      if (auto read = version_vector_into(*conn_, vault_id, out.version_vector); !read) return read.error();
    }
    auto page = checkpoints_of(*conn_, *this, vault_id, keep_after(filter.checkpoint_since), checkpoint_page_full);
    if (!page) return page.error();
    out.checkpoints = std::move(page->checkpoints);
    out.checkpoints_has_more = page->has_more;
    // These three lists ignore both since filters: a full pull carries them again each time.
    if (!filter.checkpoints_only) {
      auto snapshots = snapshots_of(*conn_, *this, vault_id);
      if (!snapshots) return snapshots.error();
      out.snapshots = std::move(*snapshots);
      auto approvals = approvals_of(*conn_, *this, vault_id);
      if (!approvals) return approvals.error();
      out.approvals = std::move(*approvals);
      auto audits = audits_of(*conn_, *this, vault_id);
      if (!audits) return audits.error();
      out.audits = std::move(*audits);
    }
    return out;
  }();
  // A read transaction has nothing to keep: end it either way.
  if (conn_->in_transaction()) (void)conn_->run(response ? SQL_COMMIT : SQL_ROLLBACK);
  return response;
}

}  // namespace tarnwick::relay
