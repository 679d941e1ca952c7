/*
 * Carries out the operator's commands on a PostgreSQL relay database: listing and erasing vaults,
 * purging, copying rows and registrations, and replacing sealed payloads. Commands build a PgBatch
 * and send it over the one connection through run(), which turns a failed statement into an error
 * and rolls back; purging instead hands the connection to PgStore. Writes of several statements
 * sit between BEGIN and COMMIT, so they take effect together or not at all. Payloads are handled
 * as sealed bytes; no key is used here.
 */
#include "relay/store/postgres/pg_admin.h"

#include "relay/store/postgres/pg_schema.h"
#include "relay/store/postgres/pg_sql.h"
#include "relay/store/postgres/pg_store.h"
#include "relay/store/record_rules.h"

#include <fmt/format.h>

#include <iterator>
#include <limits>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;

// Long enough for a batch of large rows or a vault's erasure; an admin
// command has no client waiting on it.
constexpr std::chrono::minutes RUN_TIMEOUT{10};

// to_regclass gives NULL for a missing table instead of raising an error, so a foreign database
// answers false and the statement itself still succeeds.
constexpr char SQL_IS_RELAY_DB[] = "SELECT to_regclass('vault_auth') IS NOT NULL";

// The vault list is the union of registrations, record rows and totals, so a vault left in just
// one of them still appears. The LEFT JOINs then give NULL for what it lacks: COUNT(r.kind) skips
// NULLs and yields 0, and COALESCE does the same for the sum. The cast is there because SUM over
// bigint is numeric, while the reader expects an int8. The kind numbers 0 to 4 fix the column
// order that list_vaults reads by position.
constexpr char SQL_LIST_VAULTS[] = R"sql(
WITH r(vault_id, kind, n, received_at) AS (
  SELECT vault_id, 0, payload_len, received_at FROM relay_ops
  UNION ALL SELECT vault_id, 1, payload_len, received_at FROM relay_checkpoints
  UNION ALL SELECT vault_id, 2, payload_len, received_at FROM relay_snapshots
  UNION ALL SELECT vault_id, 3, payload_len, received_at FROM relay_approvals
  UNION ALL SELECT vault_id, 4, payload_len, received_at FROM relay_audits),
v(vault_id) AS (SELECT vault_id FROM vault_auth UNION SELECT vault_id FROM r UNION SELECT vault_id FROM relay_vault_totals)
SELECT v.vault_id, a.registered_at,
  COUNT(r.kind) FILTER (WHERE r.kind = 0), COUNT(r.kind) FILTER (WHERE r.kind = 1),
  COUNT(r.kind) FILTER (WHERE r.kind = 2), COUNT(r.kind) FILTER (WHERE r.kind = 3),
  COUNT(r.kind) FILTER (WHERE r.kind = 4),
  COALESCE(SUM(r.n), 0)::bigint, MAX(r.received_at), t.stored_bytes
FROM v LEFT JOIN vault_auth a ON a.vault_id = v.vault_id LEFT JOIN relay_vault_totals t ON t.vault_id = v.vault_id
LEFT JOIN r ON r.vault_id = v.vault_id
GROUP BY v.vault_id, a.registered_at, t.stored_bytes ORDER BY v.vault_id)sql";

// The totals row first: it is what a push locks first.
constexpr char SQL_DELETE_TOTALS[] =
    "WITH gone AS (DELETE FROM relay_vault_totals WHERE vault_id = $1::text RETURNING 1) SELECT COUNT(*) FROM gone";
// Counting inside the statement makes each delete answer exactly one row, holding 0 when nothing
// matched, so delete_vault can read row 0 without checking that it exists.
#define TARNWICK_DELETE_ROWS(table) \
  "WITH gone AS (DELETE FROM " table " WHERE vault_id = $1::text RETURNING 1) SELECT COUNT(*) FROM gone"
// The order matters: delete_vault stores the count of entry k in rows[k] of its result.
constexpr const char* DELETE_ROWS[] = {TARNWICK_DELETE_ROWS("relay_ops"), TARNWICK_DELETE_ROWS("relay_checkpoints"),
                                       TARNWICK_DELETE_ROWS("relay_snapshots"), TARNWICK_DELETE_ROWS("relay_approvals"),
                                       TARNWICK_DELETE_ROWS("relay_audits")};
constexpr char SQL_DELETE_REGISTRATION[] = TARNWICK_DELETE_ROWS("vault_auth");
#undef TARNWICK_DELETE_ROWS

constexpr char SQL_REGISTRATIONS[] = "SELECT vault_id, token_hash, registered_at FROM vault_auth ORDER BY vault_id";
// A vault already registered keeps its stored hash and time, and returns no row, so it is not
// counted as inserted.
constexpr char SQL_INSERT_REGISTRATION[] =
    "INSERT INTO vault_auth (vault_id, token_hash, registered_at) VALUES ($1::text, $2::text, $3::bigint) "
    "ON CONFLICT (vault_id) DO NOTHING RETURNING 1";

// Sums each table in its own subquery, because joining five tables would multiply the rows. A
// vault with 100 bytes of ops and 20 of audits gets 120; one with no rows gets 0. The upsert
// overwrites an old total rather than adding to it, so running this twice gives the same result.
// Only vaults in vault_auth are covered.
constexpr char SQL_REBUILD_TOTALS[] = R"sql(
INSERT INTO relay_vault_totals (vault_id, stored_bytes)
SELECT a.vault_id, (SELECT COALESCE(SUM(payload_len), 0) FROM relay_ops WHERE vault_id = a.vault_id)
  + (SELECT COALESCE(SUM(payload_len), 0) FROM relay_checkpoints WHERE vault_id = a.vault_id)
  + (SELECT COALESCE(SUM(payload_len), 0) FROM relay_snapshots WHERE vault_id = a.vault_id)
  + (SELECT COALESCE(SUM(payload_len), 0) FROM relay_approvals WHERE vault_id = a.vault_id)
  + (SELECT COALESCE(SUM(payload_len), 0) FROM relay_audits WHERE vault_id = a.vault_id)
FROM vault_auth a ON CONFLICT (vault_id) DO UPDATE SET stored_bytes = excluded.stored_bytes)sql";

// Per table, as in the SQLite engine: rows after ($1 vault, $2 id, $3
// number), at most $4; an envelope's replacement where the row still holds
// $4; and a copied row, inserted unless present ($4 payload, $5 length, $6
// received_at, $7 device_seq).
#define TARNWICK_READ_SEALED(table, id, number, extra)                                                           \
  "SELECT vault_id, " id ", " number ", " extra ", payload, payload_len, received_at FROM " table                \
  " WHERE (vault_id, " id ", " number ") > ($1::text, $2::bytea, $3::bigint) ORDER BY vault_id, " id ", " number \
  " LIMIT $4::bigint"
// Comparing the old payload keeps a row that was changed or deleted since it was read from being
// overwritten with stale content. Such a row returns nothing and so is not counted.
#define TARNWICK_REPLACE_SEALED(table, id, number)                                                        \
  "UPDATE " table " SET payload = $5::bytea WHERE vault_id = $1::text AND " id " = $2::bytea AND " number \
  " = $3::bigint AND payload = $4::bytea RETURNING 1"
// `extra` and `extra_value` bring their own leading comma, so that empty strings leave a valid
// statement with six parameters.
#define TARNWICK_INSERT_SEALED(table, id, number, extra, extra_value)                                 \
  "INSERT INTO " table " (vault_id, " id ", " number ", payload, payload_len, received_at" extra ") " \
  "VALUES ($1::text, $2::bytea, $3::bigint, $4::bytea, $5::bigint, $6::bigint" extra_value ") "       \
  "ON CONFLICT DO NOTHING RETURNING 1"
// has_device_seq must agree with the insert text: PostgreSQL rejects a statement bound with more
// or fewer parameters than it names.
struct KindSql {
  const char* read;
  const char* replace;
  const char* insert;
  bool has_device_seq;
};
// Indexed by kind_index, so the entries must keep its order. Tables without a device_seq select a
// constant 0 in its place, which keeps the column positions equal and lets read_sealed decode all
// kinds with one loop.
constexpr KindSql KIND_SQL[] = {
    {TARNWICK_READ_SEALED("relay_ops", "device_id", "seq", "0::bigint"),
     TARNWICK_REPLACE_SEALED("relay_ops", "device_id", "seq"),
     TARNWICK_INSERT_SEALED("relay_ops", "device_id", "seq", "", ""), false},
    {TARNWICK_READ_SEALED("relay_checkpoints", "device_id", "timestamp", "device_seq"),
     TARNWICK_REPLACE_SEALED("relay_checkpoints", "device_id", "timestamp"),
     TARNWICK_INSERT_SEALED("relay_checkpoints", "device_id", "timestamp", ", device_seq", ", $7::bigint"), true},
    {TARNWICK_READ_SEALED("relay_snapshots", "device_id", "created_at", "0::bigint"),
     TARNWICK_REPLACE_SEALED("relay_snapshots", "device_id", "created_at"),
     TARNWICK_INSERT_SEALED("relay_snapshots", "device_id", "created_at", "", ""), false},
    {TARNWICK_READ_SEALED("relay_approvals", "request_id", "updated_at", "0::bigint"),
     TARNWICK_REPLACE_SEALED("relay_approvals", "request_id", "updated_at"),
     // An approval copied earlier may have been replaced by a newer state since.
     "INSERT INTO relay_approvals AS a (vault_id, request_id, updated_at, payload, payload_len, received_at) "
     "VALUES ($1::text, $2::bytea, $3::bigint, $4::bytea, $5::bigint, $6::bigint) "
     "ON CONFLICT (vault_id, request_id) DO UPDATE SET updated_at = excluded.updated_at, payload = excluded.payload, "
     "payload_len = excluded.payload_len, received_at = excluded.received_at "
     "WHERE excluded.updated_at > a.updated_at RETURNING 1",
     false},
    {TARNWICK_READ_SEALED("relay_audits", "audit_id", "timestamp", "0::bigint"),
     TARNWICK_REPLACE_SEALED("relay_audits", "audit_id", "timestamp"),
     TARNWICK_INSERT_SEALED("relay_audits", "audit_id", "timestamp", "", ""), false},
};
#undef TARNWICK_READ_SEALED
#undef TARNWICK_REPLACE_SEALED
#undef TARNWICK_INSERT_SEALED

// Clamps instead of casting: -1 becomes 0, where a plain cast would give 18446744073709551615.
std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

// The description reads conn_ because the parameter has already been moved from. Members are
// initialized in declaration order, so conn_ has to be declared before description_.
PgAdmin::PgAdmin(std::unique_ptr<PgConnection> conn)
    : conn_(std::move(conn)), description_(fmt::format("PostgreSQL {}", conn_->server_text())) {}

// Connects, creates the schema if asked, then probes for the vault_auth table in either case.
// Creation has to precede the probe, or an empty migration target would be refused.
asio::awaitable<RelayResult<std::unique_ptr<PgAdmin>>> PgAdmin::open(std::string uri, PgSchema schema) {
  auto conn = co_await PgConnection::connect(co_await asio::this_coro::executor, uri, PgConnectionOptions{});
  if (!conn) co_return conn.error();
  std::unique_ptr<PgAdmin> admin(new PgAdmin(std::move(*conn)));
  if (schema == PgSchema::Create) {
    if (auto made = co_await create_schema(*admin->conn_, PgDeadline::after(RUN_TIMEOUT)); !made)
      co_return made.error();
  }
  PgBatch probe;
  probe.sql(SQL_IS_RELAY_DB);
  auto found = co_await admin->run(probe);
  if (!found) co_return found.error();
  auto present = (*found)[0].boolean(0, 0);
  // An answer that cannot be read is treated like false. The message carries the redacted URI, so
  // the password does not reach the operator's output.
  if (!present || !*present) {
    co_return RelayError::bad_request(fmt::format("{} is not a relay database", redacted_uri(uri)));
  }
  co_return admin;
}

// Returns the results only if all statements succeeded, in the order they were added, so callers
// may index them by statement.
asio::awaitable<RelayResult<std::vector<PgResult>>> PgAdmin::run(const PgBatch& batch) {
  auto results = co_await conn_->run(batch, PgDeadline::after(RUN_TIMEOUT));
  if (!results) co_return results.error();
  // A batch can be delivered and still hold a failed statement, so each result is checked as well
  // as the call.
  for (const PgResult& result : *results) {
    if (!result.ok()) {
      // A failed pipeline leaves its transaction aborted: end it.
      PgBatch undo;
      // The rollback's own outcome is dropped so that the caller sees the error that caused it.
      // For a batch that opened no transaction, PostgreSQL merely warns about the ROLLBACK.
      undo.sql(pg_sql::ROLLBACK);
      (void)co_await conn_->run(undo, PgDeadline::after(RUN_TIMEOUT));
      co_return RelayError::db(result.error());
    }
  }
  co_return results;
}

asio::awaitable<RelayResult<PgResult>> PgAdmin::run_one(const char* sql) {
  PgBatch batch;
  batch.sql(sql);
  auto results = co_await run(batch);
  if (!results) co_return results.error();
  co_return std::move(results->front());
}

// Adds up the returned rows. BEGIN and COMMIT return none and each RETURNING 1 gives one per row
// written, so three inserts of which one met a conflict count as 2.
asio::awaitable<RelayResult<std::uint64_t>> PgAdmin::run_counting(const PgBatch& batch) {
  auto results = co_await run(batch);
  if (!results) co_return results.error();
  std::uint64_t rows = 0;
  for (const PgResult& r : *results) rows += static_cast<std::uint64_t>(r.rows());
  co_return rows;
}

asio::awaitable<RelayResult<std::vector<VaultSummary>>> PgAdmin::list_vaults() {
  auto result = co_await run_one(SQL_LIST_VAULTS);
  if (!result) co_return result.error();
  const PgResult& r = *result;
  std::vector<VaultSummary> vaults;
  for (int row = 0; row < r.rows(); ++row) {
    auto id = r.text(row, 0);
    if (!id) co_return id.error();
    VaultSummary v{.vault_id = std::string(*id)};
    // NULL here means that the vault has data or a totals row but no registration; registered_at
    // then stays unset.
    if (!r.is_null(row, 1)) {
      auto at = r.int8(row, 1);
      if (!at) co_return at.error();
      v.registered_at = non_negative(*at);
    }
    // Counts fill columns 2 to 6, in the order of the kind numbers in SQL_LIST_VAULTS; the byte
    // sum follows at 7.
    for (std::size_t k = 0; k < v.rows.size(); ++k) {
      auto n = r.int8(row, 2 + int(k));
      if (!n) co_return n.error();
      v.rows[k] = non_negative(*n);
    }
    auto bytes = r.int8(row, 7);
    if (!bytes) co_return bytes.error();
    v.stored_bytes = non_negative(*bytes);
    if (!r.is_null(row, 8)) {
      auto last = r.int8(row, 8);
      if (!last) co_return last.error();
      v.last_push = non_negative(*last);
    }
    // The total is passed on unclamped, unlike stored_bytes, so a negative value stays visible
    // beside the sum of the actual rows.
    if (!r.is_null(row, 9)) {
      auto kept = r.int8(row, 9);
      if (!kept) co_return kept.error();
      v.totals_row = *kept;
    }
    vaults.push_back(std::move(v));
  }
  co_return vaults;
}

// Erases the vault in one transaction and reports what was removed, or an empty optional if there
// was nothing. The counts are found by statement position: 0 is BEGIN, 1 the totals, 2 to 6 the
// record tables, 7 the registration and 8 COMMIT. Adding a statement shifts these numbers.
asio::awaitable<RelayResult<std::optional<VaultErasure>>> PgAdmin::delete_vault(http::Uuid vault) {
  const std::string id = vault.to_string();
  PgBatch batch;
  batch.sql(pg_sql::BEGIN);
  batch.sql(SQL_DELETE_TOTALS).text(id);
  for (const char* sql : DELETE_ROWS) batch.sql(sql).text(id);
  batch.sql(SQL_DELETE_REGISTRATION).text(id);
  batch.sql(pg_sql::COMMIT);
  auto results = co_await run(batch);
  if (!results) co_return results.error();
  // The erasure is already committed when this runs, so a count that cannot be read is reported as
  // 0 and not as a failed command.
  auto count = [&](std::size_t statement) {
    auto n = (*results)[statement].int8(0, 0);
    return n ? non_negative(*n) : std::uint64_t{0};
  };
  VaultErasure erased{.registration = count(2 + std::size(DELETE_ROWS)) > 0, .totals_row = count(1) > 0};
  bool any = erased.registration || erased.totals_row;
  for (std::size_t k = 0; k < erased.rows.size(); ++k) {
    erased.rows[k] = count(2 + k);
    any = any || erased.rows[k] > 0;
  }
  // Nothing was there: the transaction changed nothing.
  if (!any) co_return std::optional<VaultErasure>{};
  co_return std::optional<VaultErasure>(erased);
}

// Lends this connection to PgStore's purge, with the longer admin timeout for each batch it sends.
// The cutoff is computed once, from the clock at the start.
asio::awaitable<RelayResult<void>> PgAdmin::purge_expired(std::uint64_t ttl_hours) {
  PgConnection& conn = *conn_;
  co_return co_await PgStore::purge_on(
      [&conn](const PgBatch& batch) { return conn.run(batch, PgDeadline::after(RUN_TIMEOUT)); },
      purge_cutoff_ms(system_wall_clock_ms(), ttl_hours_to_ms(ttl_hours)));
}

// Reads one page in key order. To continue, the caller passes the vault, id and number of the last
// row it got: after number 5 of a device, the next page starts at that device's 6, if present.
// Paging by key instead of by offset keeps rows deleted in between from shifting the pages.
asio::awaitable<RelayResult<std::vector<SealedRow>>> PgAdmin::read_sealed(RecordKind kind,
                                                                          std::optional<SealedCursor> after,
                                                                          std::size_t limit) {
  // The query compares with a strict >, so a first page has to start below any real row. Starting
  // at number 0 would skip a row numbered 0 under an equal vault and id.
  const SealedCursor from = after ? *after : SealedCursor{.number = std::numeric_limits<std::int64_t>::min()};
  PgBatch batch;
  batch.sql(KIND_SQL[kind_index(kind)].read)
      .text(from.vault_id)
      .bytes(from.id)
      .int8(from.number)
      .int8(static_cast<std::int64_t>(limit));
  auto results = co_await run(batch);
  if (!results) co_return results.error();
  const PgResult& r = (*results)[0];
  std::vector<SealedRow> rows;
  rows.reserve(static_cast<std::size_t>(r.rows()));
  for (int row = 0; row < r.rows(); ++row) {
    auto vault = r.text(row, 0);
    auto id = r.bytes(row, 1);
    auto number = r.int8(row, 2);
    auto device_seq = r.int8(row, 3);
    auto payload = r.bytes(row, 4);
    auto length = r.int8(row, 5);
    auto received = r.int8(row, 6);
    // One unreadable column fails the whole page, so a copy or reseal cannot silently leave out a
    // row.
    if (!vault || !id || !number || !device_seq || !payload || !length || !received) {
      co_return RelayError::db("a stored row has a column of an unexpected type");
    }
    rows.push_back(SealedRow{.kind = kind,
                             .vault_id = std::string(*vault),
                             .id = Bytes(id->begin(), id->end()),
                             .number = *number,
                             .device_seq = *device_seq,
                             .payload = Bytes(payload->begin(), payload->end()),
                             .payload_len = *length,
                             .received_at = *received});
  }
  co_return rows;
}

asio::awaitable<RelayResult<std::vector<Registration>>> PgAdmin::registrations() {
  auto result = co_await run_one(SQL_REGISTRATIONS);
  if (!result) co_return result.error();
  const PgResult& r = *result;
  std::vector<Registration> out;
  for (int row = 0; row < r.rows(); ++row) {
    auto vault = r.text(row, 0);
    auto hash = r.text(row, 1);
    auto at = r.int8(row, 2);
    if (!vault || !hash || !at) co_return RelayError::db("a registration has a column of an unexpected type");
    out.push_back({std::string(*vault), std::string(*hash), non_negative(*at)});
  }
  co_return out;
}

// All registrations go in one transaction, and the result is the number newly added. Repeating the
// call after a success adds none and returns 0.
asio::awaitable<RelayResult<std::uint64_t>> PgAdmin::insert_registrations(std::vector<Registration> registrations) {
  PgBatch batch;
  batch.sql(pg_sql::BEGIN);
  for (const Registration& r : registrations) {
    batch.sql(SQL_INSERT_REGISTRATION)
        .text(r.vault_id)
        .text(r.token_hash)
        .int8(static_cast<std::int64_t>(r.registered_at));
  }
  batch.sql(pg_sql::COMMIT);
  co_return co_await run_counting(batch);
}

// Payloads are copied still sealed. Their vault id and kind stay the same, so the associated data
// still matches and the copies open under the source's key. An approval also counts when it
// replaces an older state: 70 over a stored 50 counts, another 50 does not.
asio::awaitable<RelayResult<std::uint64_t>> PgAdmin::insert_sealed(std::vector<SealedRow> rows) {
  PgBatch batch;
  batch.sql(pg_sql::BEGIN);
  for (const SealedRow& row : rows) {
    const KindSql& sql = KIND_SQL[kind_index(row.kind)];
    batch.sql(sql.insert)
        .text(row.vault_id)
        .bytes(row.id)
        .int8(row.number)
        .bytes(row.payload)
        .int8(row.payload_len)
        .int8(row.received_at);
    // Must be bound last: it is $7 in the insert, and parameters are numbered in the order they
    // are added.
    if (sql.has_device_seq) batch.int8(row.device_seq);
  }
  batch.sql(pg_sql::COMMIT);
  co_return co_await run_counting(batch);
}

// The inserts above write only to the record tables, so after a copy the totals are right only
// once this has run, with the registrations already in place.
asio::awaitable<RelayResult<void>> PgAdmin::rebuild_totals() {
  auto result = co_await run_one(SQL_REBUILD_TOTALS);
  if (!result) co_return result.error();
  co_return RelayResult<void>{};
}

// Swaps in new envelopes and returns how many rows took one. Fewer than were passed means that
// some rows changed after they were read: 3 replacements with one changed row give 2. payload_len
// and the vault totals are left as they were.
asio::awaitable<RelayResult<std::uint64_t>> PgAdmin::replace_sealed(std::vector<SealedReplacement> replacements) {
  PgBatch batch;
  batch.sql(pg_sql::BEGIN);
  for (const SealedReplacement& r : replacements) {
    batch.sql(KIND_SQL[kind_index(r.row.kind)].replace)
        .text(r.row.vault_id)
        .bytes(r.row.id)
        .int8(r.row.number)
        .bytes(r.row.payload)
        .bytes(r.sealed);
  }
  batch.sql(pg_sql::COMMIT);
  co_return co_await run_counting(batch);
}

// Ignores its argument and runs nothing on the server; the error text tells the operator which
// command to use.
asio::awaitable<RelayResult<void>> PgAdmin::backup(std::string) {
  co_return RelayError::bad_request(
      "a PostgreSQL store is backed up with pg_dump, e.g. pg_dump --format=custom --file=relay.dump "
      "--table='relay_*' --table=vault_auth DBNAME (the relay's tables: relay_ops, relay_checkpoints, "
      "relay_snapshots, relay_approvals, relay_audits, relay_vault_totals, vault_auth; the storage key file "
      "is not in the database: keep it apart)");
}

}  // namespace tarnwick::relay
