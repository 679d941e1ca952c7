// A thin RAII layer over the SQLite C API: one owned connection with a cache
// of prepared statements, and a borrowed statement handle that resets itself.
//
// Not thread-safe: a connection and its statements belong to one caller at a
// time (each belongs to one thread of the store service). Every failure comes back
// as RelayError::Db carrying SQLite's own message.
#pragma once

#include "relay/base/relay_error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::relay {

// Transaction statements, one address each so that every caller shares the
// connection's cached statement.
inline constexpr char SQL_BEGIN[] = "BEGIN";
inline constexpr char SQL_BEGIN_IMMEDIATE[] = "BEGIN IMMEDIATE";
inline constexpr char SQL_COMMIT[] = "COMMIT";
inline constexpr char SQL_ROLLBACK[] = "ROLLBACK";

class SqliteConnection;

// A prepared statement borrowed from the connection's cache (or, if that
// statement is already in use further up the stack, a private one).
// Destruction resets it and clears its bindings so that the cache entry is
// ready for the next user. Texts are copied when bound; blobs (payloads of up
// to tens of MiB) are not, and must stay alive until the statement is
// stepped to its end or destroyed.
class SqliteStmt {
 public:
  SqliteStmt(SqliteStmt&& other) noexcept;
  SqliteStmt& operator=(SqliteStmt&&) = delete;
  SqliteStmt(const SqliteStmt&) = delete;
  ~SqliteStmt();

  // Parameters are numbered from 1, as in SQL (?1, ?2, ...).
  RelayResult<void> bind_text(int index, std::string_view text);
  RelayResult<void> bind_int64(int index, std::int64_t value);
  // Unsigned values are stored as the signed 64-bit integer with the same bits.
  RelayResult<void> bind_u64_bits(int index, std::uint64_t value);
  RelayResult<void> bind_blob(int index, std::span<const std::uint8_t> bytes);

  // true: a row is available; false: the statement ran to completion.
  RelayResult<bool> step();
  // Steps a statement that returns no rows (or ignores them) to completion.
  RelayResult<void> run();

  // Column readers; valid only after step() returned true. Columns from 0.
  int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  std::int64_t column_int64(int column) const;
  std::string_view column_text(int column) const;
  std::span<const std::uint8_t> column_blob(int column) const;
  const char* column_name(int column) const;

  // Rows changed by the last completed INSERT/UPDATE/DELETE on the connection.
  std::int64_t changes() const;

 private:
  friend class SqliteConnection;
  SqliteStmt(SqliteConnection* conn, sqlite3_stmt* stmt, bool* in_use);

  RelayResult<void> check_bind(int rc);

  SqliteConnection* conn_;
  sqlite3_stmt* stmt_;
  bool* in_use_;  // the cache slot's flag; null for a private statement
};

class SqliteConnection {
 public:
  // flags are SQLite's open flags (SQLITE_OPEN_READWRITE, ...). Opened
  // through owner_only_vfs(): a database file it creates is mode 0600.
  static RelayResult<std::unique_ptr<SqliteConnection>> open(const std::string& path, int flags);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs one or more statements separated by semicolons; rows are discarded.
  RelayResult<void> exec(const char* sql);
  // Runs one cached statement that returns no rows (BEGIN, COMMIT, ...).
  RelayResult<void> run(const char* sql);
  // Rolls back the open transaction, if any; a failure to do so changes nothing.
  void rollback_if_open();

  // Prepares `sql` once and hands out the cached statement afterwards. `sql`
  // must be a string with static storage: its address keys the cache.
  RelayResult<SqliteStmt> prepare(const char* sql);

  // Single-row, single-integer query (for PRAGMA and aggregates).
  RelayResult<std::int64_t> query_int64(const char* sql);

  // True while an explicit transaction is open on the connection.
  bool in_transaction() const;

  std::string last_error() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  struct CacheSlot {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  sqlite3* db_;
  std::unordered_map<const char*, CacheSlot> cache_;
};

}  // namespace tarnwick::relay
