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

#include <algorithm>
#include <limits>

namespace tarnwick::relay {
namespace {

// Each record read twice over, in the same order: first with the payload's
// stored length in its place (the answer's shape, read from the rows' headers
// without their payloads), then with the payload itself.
#define TARNWICK_OPS(payload) \
  "SELECT device_id, seq, " payload " FROM relay_ops WHERE vault_id = ?1 ORDER BY device_id, seq"
// The order decides which checkpoints fall on a page, so the size statement and the read must
// share it. `device_seq` stands after the payload to keep the first three columns the same as in
// the other statements, which is what size_rows relies on.
#define TARNWICK_CHECKPOINTS(payload)                                                                \
  "SELECT device_id, timestamp, " payload ", device_seq FROM relay_checkpoints WHERE vault_id = ?1 " \
  "ORDER BY device_id ASC, timestamp ASC"
// The inner query finds each device's greatest created_at, and the join fetches the row that has
// it: with snapshots at 1 and 2, only the one at 2 comes back. The vault condition is needed in
// both places; without the outer one, another vault's row with the same device id and time would
// match too.
#define TARNWICK_LATEST_SNAPSHOTS(payload)                                                \
  "SELECT rs.device_id, rs.created_at, " payload " FROM relay_snapshots rs "              \
  "INNER JOIN (SELECT device_id, MAX(created_at) AS latest_created FROM relay_snapshots " \
  "WHERE vault_id = ?1 GROUP BY device_id) latest "                                       \
  "ON latest.device_id = rs.device_id AND latest.latest_created = rs.created_at "         \
  "WHERE rs.vault_id = ?1 ORDER BY rs.device_id ASC"
// Equal updated_at values come in ascending request_id so that replies are
// stable from one pull to the next.
#define TARNWICK_APPROVALS(payload)                                                      \
  "SELECT request_id, updated_at, " payload " FROM relay_approvals WHERE vault_id = ?1 " \
  "ORDER BY updated_at DESC, request_id ASC"
// The LIMIT is AUDIT_READ_LIMIT.
#define TARNWICK_AUDITS(payload)                                                   \
  "SELECT audit_id, timestamp, " payload " FROM relay_audits WHERE vault_id = ?1 " \
  "ORDER BY timestamp DESC, audit_id DESC LIMIT 5000"
constexpr char SQL_READ_OPS[] = TARNWICK_OPS("payload");
constexpr char SQL_SIZE_OPS[] = TARNWICK_OPS("length(payload)");
constexpr char SQL_READ_CHECKPOINTS[] = TARNWICK_CHECKPOINTS("payload");
constexpr char SQL_SIZE_CHECKPOINTS[] = TARNWICK_CHECKPOINTS("length(payload)");
constexpr char SQL_READ_LATEST_SNAPSHOTS[] = TARNWICK_LATEST_SNAPSHOTS("rs.payload");
constexpr char SQL_SIZE_LATEST_SNAPSHOTS[] = TARNWICK_LATEST_SNAPSHOTS("length(rs.payload)");
constexpr char SQL_READ_APPROVALS[] = TARNWICK_APPROVALS("payload");
constexpr char SQL_SIZE_APPROVALS[] = TARNWICK_APPROVALS("length(payload)");
constexpr char SQL_READ_AUDITS[] = TARNWICK_AUDITS("payload");
constexpr char SQL_SIZE_AUDITS[] = TARNWICK_AUDITS("length(payload)");
#undef TARNWICK_OPS
#undef TARNWICK_CHECKPOINTS
#undef TARNWICK_LATEST_SNAPSHOTS
#undef TARNWICK_APPROVALS
#undef TARNWICK_AUDITS
// A device's entry is the greater of its highest op seq and the highest device_seq of its
// checkpoints: ops up to 7 and a checkpoint at 9 give 9. The TTL purge deletes ops but no
// checkpoints, so a checkpoint can still hold the number once the ops are gone. The outer MAX
// merges the two halves, so UNION ALL need not remove duplicates.
constexpr char SQL_READ_VERSION_VECTOR[] =
    "SELECT device_id, MAX(max_seq) AS max_seq FROM ("
    "SELECT device_id, MAX(seq) AS max_seq FROM relay_ops WHERE vault_id = ?1 GROUP BY device_id "
    "UNION ALL "
    "SELECT device_id, MAX(device_seq) AS max_seq FROM relay_checkpoints WHERE vault_id = ?1 GROUP BY device_id"
    ") GROUP BY device_id ORDER BY device_id";
// The limit is spelled out inside an SQL string literal, which cannot take the constant's value.
// This stops the build if the two drift apart.
static_assert(AUDIT_READ_LIMIT == 5000);

RelayError column_error(const SqliteStmt& stmt, int column, std::string_view what) {
  return RelayError::db(fmt::format("{} at column {} ({})", what, column, stmt.column_name(column)));
}

// SQLite columns can hold values of another type than declared and are converted on request, so
// the type is tested before the text is fetched. The view is good only while the statement stays
// on this row; callers copy it into a std::string before they step on.
RelayResult<std::string_view> text_column(const SqliteStmt& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_TEXT) return column_error(stmt, column, "invalid column type, expected text");
  const std::string_view text = stmt.column_text(column);
  if (!http::is_utf8(text)) return column_error(stmt, column, "invalid UTF-8 text");
  return text;
}

// Takes the 64 bits as they are, so a value above the signed range, stored as a negative integer,
// comes back whole: -1 reads as 2^64 - 1. Use it for numbers that may fill all 64 bits, and
// seq_column where a negative value means a damaged row.
RelayResult<std::uint64_t> bits_column(const SqliteStmt& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_INTEGER) {
    return column_error(stmt, column, "invalid column type, expected integer");
  }
  return static_cast<std::uint64_t>(stmt.column_int64(column));
}

// Unlike bits_column, refuses a negative value instead of turning it into a huge one. NULL is
// refused as well, since its type is not integer.
RelayResult<std::uint64_t> seq_column(const SqliteStmt& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_INTEGER) {
    return column_error(stmt, column, "invalid column type, expected integer");
  }
  const std::int64_t value = stmt.column_int64(column);
  if (value < 0) return column_error(stmt, column, "integral value out of range");
  return static_cast<std::uint64_t>(value);
}

// NULL and text are errors, while a zero-length blob passes and is left for decryption to judge.
// Like the text view, the span must be used before the next step.
RelayResult<std::span<const std::uint8_t>> blob_column(const SqliteStmt& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_BLOB) return column_error(stmt, column, "invalid column type, expected blob");
  return stmt.column_blob(column);
}

// The vault id is the only parameter of the statements in this file, always ?1. A caller gets back
// a statement that is ready to step.
RelayResult<SqliteStmt> prepare_for_vault(SqliteConnection& conn, const char* sql, const std::string& vault_text) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_text(1, vault_text); !bound) return bound.error();
  return stmt;
}

// Compares against the room left above `a`, since a + b could already have wrapped. Adding 5 to
// the maximum less 1 gives the maximum, so a running size can never fall back to a small number.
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
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    // The end of the rows is the only successful way out. An error in a row returns the error
    // alone, and the records read so far are dropped.
    if (!*row) return out;
    auto id = text_column(*stmt, 0);
    if (!id) return id.error();
    auto number = bits_column(*stmt, 1);
    if (!number) return number.error();
    auto sealed = blob_column(*stmt, 2);
    if (!sealed) return sealed.error();
    auto payload = db.decrypt_payload(vault_id, kind, *sealed);
    if (!payload) return payload.error();
    // `make` gets owned values: the id is copied out of the row here, because the next step
    // invalidates it.
    out.push_back(make(std::string(*id), *number, std::move(*payload)));
  }
}

}  // namespace

// ---- Unguarded bodies, shared by the public reads and read_pull.

namespace {

// The checks of a row's columns come before the keep test, so a wrong type or bad UTF-8 fails the
// read even in a row that would be filtered out. Only the decryption is spared.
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
    // An empty keep test keeps every row.
    if (keep && !keep(*device, *seq)) continue;
    auto payload = db.decrypt_payload(vault_id, RecordKind::Ops, *sealed);
    if (!payload) return payload.error();
    ops.push_back(RelayOp{std::string(*device), *seq, std::move(*payload)});
  }
}

// Returns the longest run of kept checkpoints, in statement order, that `page_full` allows. The
// page ends at the first one that does not fit; a smaller one behind it is not pulled forward, so
// that the next page can go on from where this one stopped.
RelayResult<CheckpointPage> checkpoints_of(SqliteConnection& conn, const RelayDb& db, const http::Uuid& vault_id,
                                           const KeepTest& keep, const PageFullTest& page_full) {
  auto stmt = prepare_for_vault(conn, SQL_READ_CHECKPOINTS, vault_id.to_string());
  if (!stmt) return stmt.error();
  CheckpointPage page;
  // Counts opened payload bytes, not stored ones.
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
    if (keep && !keep(*device, *timestamp)) continue;
    // The page test needs the plaintext size, so a checkpoint is opened before it is known to fit.
    // The one that ends the page has been opened too and is then dropped; if its envelope is
    // damaged, the whole read fails.
    auto payload = db.decrypt_payload(vault_id, RecordKind::Checkpoints, *sealed);
    if (!payload) return payload.error();
    // The first kept checkpoint is always taken, however large.
    if (!page.checkpoints.empty() && page_full && page_full(page.checkpoints.size(), taken_bytes, payload->size())) {
      // Set only when a kept checkpoint is left over. Rows that the keep test refuses do not count
      // as more. After payloads of 10 and 20 bytes and a next one of 5, the test was asked with
      // (2, 30, 5).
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
    // The statement groups by device, so each device comes once and nothing is overwritten within
    // one read.
    vector[std::string(*device)] = *max_seq;
  }
}

RelayResult<std::vector<RelaySnapshot>> snapshots_of(SqliteConnection& conn, const RelayDb& db,
                                                     const http::Uuid& vault_id) {
  // The statement already picks the latest snapshot of each device, so read_all can keep every
  // row. The lambdas here and in the next two functions only place the three columns in the record
  // type's own fields.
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

RelayResult<std::vector<RelayAudit>> audits_of(SqliteConnection& conn, const RelayDb& db, const http::Uuid& vault_id) {
  return read_all<RelayAudit>(conn, db, vault_id, SQL_READ_AUDITS, RecordKind::Audits,
                              [](std::string id, std::uint64_t n, Bytes p) {
                                return RelayAudit{std::move(id), n, std::move(p)};
                              });
}

// ---- The shape of what read_pull returns, from stored lengths alone.

// Runs a size statement (columns: id, number, stored payload length) and
// hands each row to `take`, which returns false to stop.
template <class Take>
RelayResult<void> size_rows(SqliteConnection& conn, const char* sql, const std::string& vault_text, Take take) {
  auto stmt = prepare_for_vault(conn, sql, vault_text);
  if (!stmt) return stmt.error();
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return {};
    auto id = text_column(*stmt, 0);
    if (!id) return id.error();
    auto number = bits_column(*stmt, 1);
    if (!number) return number.error();
    // A length is read through seq_column so that a NULL payload, whose length is NULL, is an
    // error here as it is in the read itself.
    auto length = seq_column(*stmt, 2);
    if (!length) return length.error();
    // Stopping early counts as success. The id is a view into the current row, so `take` must not
    // hold on to it.
    if (!take(*id, *number, *length)) return {};
  }
}

// Works out the size of the answer without opening any payload, so that read_pull can be refused
// cheaply. It has to walk the same rows as the read: the same filters, the same page rule and the
// same sections left out for `checkpoints_only`. A change to one side needs the same change to the
// other.
RelayResult<AnswerShape> pull_shape(SqliteConnection& conn, const http::Uuid& vault_id, const PullFilter& filter) {
  const std::string vault_text = vault_id.to_string();
  AnswerShape shape;
  std::uint64_t largest = 0;
  // Every counted row goes through here, so `largest` covers all sections of the answer. The
  // length is the stored one, envelope included.
  auto add = [&](std::string_view id, std::uint64_t length) {
    shape.add(id.size(), length);
    largest = std::max(largest, length);
  };
  auto add_all = [&](std::string_view id, std::uint64_t, std::uint64_t length) {
    add(id, length);
    return true;
  };
  if (!filter.checkpoints_only) {
    auto ops = size_rows(conn, SQL_SIZE_OPS, vault_text, [&](std::string_view id, std::uint64_t seq, std::uint64_t n) {
      // This test has to pick the same ops as keep_after(filter.since) does in read_pull, or the
      // shape describes other rows than the answer holds.
      if (passes_since(filter.since, id, seq)) add(id, n);
      return true;
    });
    if (!ops) return ops.error();
  }
  // The page is decided on plaintext lengths, which only opening tells; on
  // lengths that are at most those (a sealed payload less its envelope) it
  // takes at least the checkpoints that the read will take.
  std::size_t taken = 0;
  std::uint64_t taken_at_least = 0;
  auto checkpoints = size_rows(conn, SQL_SIZE_CHECKPOINTS, vault_text,
                               [&](std::string_view id, std::uint64_t timestamp, std::uint64_t n) {
                                 if (!passes_since(filter.checkpoint_since, id, timestamp)) return true;
                                 // A stored length no greater than the overhead gives 0 here; the
                                 // plain subtraction would wrap to a huge number and end the page
                                 // too soon.
                                 const std::uint64_t at_least = n > envelope::OVERHEAD ? n - envelope::OVERHEAD : 0;
                                 // Follows checkpoints_of: the first checkpoint is taken whatever
                                 // its size, and the walk ends at the first one that does not fit.
                                 if (taken > 0 && checkpoint_page_full(taken, taken_at_least, at_least)) return false;
                                 ++taken;
                                 taken_at_least = saturating_add(taken_at_least, at_least);
                                 add(id, n);
                                 return true;
                               });
  if (!checkpoints) return checkpoints.error();
  if (!filter.checkpoints_only) {
    for (const char* sql : {SQL_SIZE_LATEST_SNAPSHOTS, SQL_SIZE_APPROVALS, SQL_SIZE_AUDITS}) {
      if (auto rows = size_rows(conn, sql, vault_text, add_all); !rows) return rows.error();
    }
  }
  // One row at a time: SQLite's copy of it, and the cipher's buffer it opens into.
  shape.read_buffer_bytes = 2 * largest;
  return shape;
}

}  // namespace

// The public reads take the use guard and leave the work to the unguarded bodies above. read_pull
// can then call several of those bodies under the one guard it holds.
RelayResult<std::vector<RelayOp>> RelayDb::read_ops(const http::Uuid& vault_id, const KeepTest& keep) {
  StoreUseGuard guard(*in_use_);
  return ops_of(*conn_, *this, vault_id, keep);
}

RelayResult<CheckpointPage> RelayDb::read_checkpoints(const http::Uuid& vault_id, const KeepTest& keep,
                                                      const PageFullTest& page_full) {
  // This read and its siblings open no transaction of their own, so two separate calls may see
  // different states of the file. read_pull is the one that gives a consistent set.
  StoreUseGuard guard(*in_use_);
  return checkpoints_of(*conn_, *this, vault_id, keep, page_full);
}

RelayResult<std::vector<RelaySnapshot>> RelayDb::read_latest_snapshots(const http::Uuid& vault_id) {
  StoreUseGuard guard(*in_use_);
  return snapshots_of(*conn_, *this, vault_id);
}

RelayResult<SeqMap> RelayDb::read_version_vector(const http::Uuid& vault_id) {
  StoreUseGuard guard(*in_use_);
  SeqMap vector;
  // A failure midway leaves the map partly filled; returning the error drops it.
  if (auto read = version_vector_into(*conn_, vault_id, vector); !read) return read.error();
  return vector;
}

RelayResult<std::vector<RelayApproval>> RelayDb::pull_latest_approvals(const http::Uuid& vault_id) {
  StoreUseGuard guard(*in_use_);
  return approvals_of(*conn_, *this, vault_id);
}

RelayResult<std::vector<RelayAudit>> RelayDb::pull_latest_audits(const http::Uuid& vault_id) {
  StoreUseGuard guard(*in_use_);
  return audits_of(*conn_, *this, vault_id);
}

// The result has three outcomes: an error, an empty optional when `admit` turned the answer down,
// and the response. One transaction spans the sizing and all the reads, so the rows that were
// sized are the rows that are read, and the version vector fits the ops beside it even if another
// connection commits meanwhile.
RelayResult<std::optional<PullOpsResponse>> RelayDb::read_pull(const http::Uuid& vault_id, const PullFilter& filter,
                                                               const AdmitTest& admit) {
  StoreUseGuard guard(*in_use_);
  if (auto begun = conn_->run(SQL_BEGIN); !begun) return begun.error();
  // The lambda gathers the early returns, so that each of them still passes the end of the
  // transaction below.
  auto response = [&]() -> RelayResult<std::optional<PullOpsResponse>> {
    // Without an admit test the sizing pass is skipped altogether.
    if (admit) {
      auto shape = pull_shape(*conn_, vault_id, filter);
      if (!shape) return shape.error();
      // A refusal is not an error: the call succeeds with no response, before any payload has been
      // opened.
      if (!admit(*shape)) return std::nullopt;
    }
    PullOpsResponse out;
    if (!filter.checkpoints_only) {
      auto ops = ops_of(*conn_, *this, vault_id, keep_after(filter.since));
      if (!ops) return ops.error();
      out.ops = std::move(*ops);
      // For a `checkpoints_only` pull the vector, like the ops, snapshots, approvals and audits,
      // stays empty in the response.
      if (auto read = version_vector_into(*conn_, vault_id, out.version_vector); !read) return read.error();
    }
    // Checkpoints are read for both kinds of pull and are the one section cut into pages. They
    // have their own since-filter, separate from that of the ops.
    auto page = checkpoints_of(*conn_, *this, vault_id, keep_after(filter.checkpoint_since), checkpoint_page_full);
    if (!page) return page.error();
    out.checkpoints = std::move(page->checkpoints);
    out.checkpoints_has_more = page->has_more;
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
  // The answer was complete before the transaction ended, so the outcome of that last statement is
  // ignored. The check for an open transaction is there because an SQLite error can already have
  // ended it.
  return response;
}

}  // namespace tarnwick::relay
