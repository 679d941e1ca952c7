/*
 * Wraps SQLite connections and statements so that failures come back as values and handles are
 * released by destructors. SqliteConnection::prepare lends out a cached statement through
 * SqliteStmt, which marks its cache slot busy while it lives and free again when destroyed. A
 * caller binds, steps and reads columns in that order. The statements point back into their
 * connection, so all of them must be gone before it is destroyed.
 */
#include "relay/store/sqlite/sqlite_stmt.h"

#include "relay/store/sqlite/owner_only_vfs.h"

#include <sqlite3.h>

#include <utility>

namespace tarnwick::relay {

SqliteStmt::SqliteStmt(SqliteConnection* conn, sqlite3_stmt* stmt, bool* in_use)
    : conn_(conn), stmt_(stmt), in_use_(in_use) {}

// Empties the source, whose destructor then does nothing; otherwise it would reset the statement
// and free the slot under the new owner.
SqliteStmt::SqliteStmt(SqliteStmt&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}

SqliteStmt::~SqliteStmt() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    // Cached: make it ready for the next user and drop pointers into
    // caller-owned buffers.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    // A private statement has no slot to return to and ends here.
    sqlite3_finalize(stmt_);
  }
}

// Takes the message at once, since the next SQLite call on the connection may replace it.
RelayResult<void> SqliteStmt::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return RelayError::db(conn_->last_error());
}

// Passes the length, so the text needs no terminator. A view with a null data pointer binds NULL,
// while an empty std::string binds an empty text.
RelayResult<void> SqliteStmt::bind_text(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

RelayResult<void> SqliteStmt::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

// 18446744073709551615 is stored as -1. Values from 2^63 up therefore sort below the smaller ones
// in SQL.
RelayResult<void> SqliteStmt::bind_u64_bits(int index, std::uint64_t value) {
  return bind_int64(index, static_cast<std::int64_t>(value));
}

RelayResult<void> SqliteStmt::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob must still be a blob, not NULL: SQLite treats a null
  // data pointer as NULL, so point at a static byte for the empty case.
  static const std::uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC));
}

RelayResult<bool> SqliteStmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return RelayError::db(conn_->last_error());
}

// Needed even for statements that yield rows, as the work is complete only when step() reports the
// end.
RelayResult<void> SqliteStmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

int SqliteStmt::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::int64_t SqliteStmt::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view SqliteStmt::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after the text, because fetching the text may convert the value and change its length.
  const int n = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(n)};
}

// NULL and a zero-length blob both give an empty span; column_type() tells them apart.
std::span<const std::uint8_t> SqliteStmt::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(n)};
}

const char* SqliteStmt::column_name(int column) const { return sqlite3_column_name(stmt_, column); }

std::int64_t SqliteStmt::changes() const { return sqlite3_changes64(conn_->raw()); }

RelayResult<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, owner_only_vfs());
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 hands back a handle even on most failures; it carries
    // the message and must still be closed.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return RelayError::db(std::move(message));
  }
  return std::unique_ptr<SqliteConnection>(new SqliteConnection(db));
}

// Cached statements are finalized first; sqlite3_close_v2 would otherwise keep the connection
// alive for them.
SqliteConnection::~SqliteConnection() {
  for (auto& [sql, slot] : cache_) sqlite3_finalize(slot.stmt);
  sqlite3_close_v2(db_);
}

RelayResult<void> SqliteConnection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return RelayError::db(std::move(text));
}

RelayResult<void> SqliteConnection::run(const char* sql) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt.error();
  return stmt->run();
}

// SQLite ends a transaction by itself on some errors, and a ROLLBACK without one would fail.
void SqliteConnection::rollback_if_open() {
  if (in_transaction()) (void)run(SQL_ROLLBACK);
}

// Lends the cached statement if it is free, fills the slot on first use, and otherwise prepares a
// second statement that the borrower owns.
RelayResult<SqliteStmt> SqliteConnection::prepare(const char* sql) {
  // References to unordered_map elements survive rehashing, so the in_use pointer handed out stays
  // valid as more statements are cached.
  auto& slot = cache_[sql];
  if (slot.stmt != nullptr && !slot.in_use) {
    slot.in_use = true;
    return SqliteStmt(this, slot.stmt, &slot.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  // The persistent hint is for the long-lived cached statement only.
  const int flags = slot.stmt == nullptr ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(db_, sql, -1, flags, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    // The slot stays without a statement, so a later call with the same SQL tries again.
    return RelayError::db(last_error());
  }
  if (slot.stmt == nullptr) {
    slot.stmt = stmt;
    slot.in_use = true;
    return SqliteStmt(this, stmt, &slot.in_use);
  }
  // The cached statement is busy further up the stack: use a private one.
  return SqliteStmt(this, stmt, nullptr);
}

RelayResult<std::int64_t> SqliteConnection::query_int64(const char* sql) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return RelayError::db(std::string("query returned no row: ") + sql);
  return stmt->column_int64(0);
}

// SQLite turns autocommit off from BEGIN until COMMIT or ROLLBACK.
bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string SqliteConnection::last_error() const { return sqlite3_errmsg(db_); }

}  // namespace tarnwick::relay
