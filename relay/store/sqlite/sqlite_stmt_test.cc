/*
 * Checks the statement layer against real in-memory databases: error texts, nested use of one SQL
 * text, the storage of edge-case values and the transaction flag. Each test opens its own
 * database, so no table or cached statement carries over to another.
 */
#include "relay/store/sqlite/sqlite_stmt.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tarnwick::relay {
namespace {

// Aborts on failure because the gtest ASSERT macros return void and cannot be used in a function
// with a result.
std::unique_ptr<SqliteConnection> memory_db() {
  auto conn = SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) std::abort();
  return std::move(*conn);
}

// Named arrays give each text one address, so repeated prepares of it meet in the same cache slot.
constexpr char SQL_SELECT_ALL[] = "SELECT n FROM t ORDER BY n";
constexpr char SQL_INSERT[] = "INSERT INTO t (n, b) VALUES (?1, ?2)";

TEST(SqliteConnection, ErrorsCarrySqliteMessages) {
  auto conn = memory_db();
  auto prepared = conn->prepare("SELEC 1");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), RelayError::db("near \"SELEC\": syntax error"));
  // The first CREATE succeeds and the second fails, so the message shows that exec goes on past
  // the first semicolon.
  auto executed = conn->exec("CREATE TABLE t (n INTEGER PRIMARY KEY); CREATE TABLE t (n)");
  ASSERT_FALSE(executed);
  EXPECT_EQ(executed.error(), RelayError::db("table t already exists"));
}

TEST(SqliteConnection, NestedUseOfOneStatementGetsAPrivateCopy) {
  auto conn = memory_db();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (n INTEGER, b BLOB); INSERT INTO t (n) VALUES (1), (2)"));
  auto outer = conn->prepare(SQL_SELECT_ALL);
  ASSERT_TRUE(outer);
  std::vector<std::int64_t> pairs;
  for (;;) {
    auto row = outer->step();
    ASSERT_TRUE(row);
    if (!*row) break;
    auto inner = conn->prepare(SQL_SELECT_ALL);  // same SQL while the outer one runs
    ASSERT_TRUE(inner);
    while (*inner->step()) pairs.push_back(outer->column_int64(0) * 10 + inner->column_int64(0));
  }
  // Each entry is outer * 10 + inner: outer row 1 gives 11 and 12, row 2 gives 21 and 22. Had both
  // loops shared one statement, the inner steps would have moved the outer cursor as well.
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{11, 12, 21, 22}));
  // Released statements are reset: the cached one starts from the top again.
  auto again = conn->prepare(SQL_SELECT_ALL);
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(again->column_int64(0), 1);
}

TEST(SqliteConnection, EmptyBlobIsABlobNotNull) {
  auto conn = memory_db();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (n INTEGER, b BLOB)"));
  {
    auto insert = conn->prepare(SQL_INSERT);
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_u64_bits(1, 0xFFFFFFFFFFFFFFFFULL));
    ASSERT_TRUE(insert->bind_blob(2, {}));
    ASSERT_TRUE(insert->run());
    EXPECT_EQ(insert->changes(), 1);
  }
  // All three conditions are folded into one integer. A blob stored as NULL would have the type
  // 'null', and n = -1 is the signed reading of 64 one bits.
  auto type = conn->query_int64("SELECT typeof(b) = 'blob' AND length(b) = 0 AND n = -1 FROM t");
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, 1);
}

TEST(SqliteConnection, TransactionStateIsVisible) {
  auto conn = memory_db();
  EXPECT_FALSE(conn->in_transaction());
  ASSERT_TRUE(conn->exec("BEGIN"));
  EXPECT_TRUE(conn->in_transaction());
  ASSERT_TRUE(conn->exec("COMMIT"));
  EXPECT_FALSE(conn->in_transaction());
}

}  // namespace
}  // namespace tarnwick::relay
