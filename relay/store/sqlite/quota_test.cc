// stored_bytes keeps a per-vault total instead of summing the tables on every
// call; these tests hold it to exactly what the five table sums give.

#include "relay/store/sqlite/relay_db.h"

#include "relay/store/sqlite/store_test_util.h"

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

using testing::bytes;
using testing::FakeClock;
using testing::filled;
using testing::five_sums;
using testing::open_db;
using testing::RawDb;
using testing::TempDir;
using testing::uuid;

constexpr std::uint64_t HOUR_MS = 3600000;

// The store `db` and the plain connection `raw` sit on one file, so `raw` gives an independent sum
// and can also act as an outside writer. Members are built in declaration order: `path` needs
// `dir`, and both connections need `path`. They are destroyed in reverse, so the connections close
// before the directory object goes.
class QuotaTest : public ::testing::Test {
 protected:
  // stored_bytes of `store` agrees with an independent sum over the file.
  void expect_matches_sums(RelayDb& store, const http::Uuid& v) {
    // The first call for a vault sums the tables and keeps the result. Later calls may answer from
    // the kept total, so calling this helper before a write makes the next call test the upkeep
    // rather than a fresh sum.
    auto total = store.stored_bytes(v);
    // A fatal assertion here leaves only this helper; the calling test runs on.
    ASSERT_TRUE(total) << diagnostic(total.error());
    EXPECT_EQ(*total, static_cast<std::uint64_t>(five_sums(raw, v)));
  }

  TempDir dir;
  FakeClock clock;
  std::string path = dir.file("relay.db");
  RelayDb db = open_db(path, clock);
  RawDb raw{path};
  http::Uuid vault = uuid(1);
};

// SUM over no rows is NULL in SQL; the COALESCE around it in each table sum turns that into 0.
TEST_F(QuotaTest, EmptyVaultHoldsZero) {
  auto total = db.stored_bytes(vault);
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 0u);
}

TEST_F(QuotaTest, FollowsEveryKindOfWrite) {
  expect_matches_sums(db, vault);  // the total is now known and maintained
  // `expected` is the running total after the step, not the step's own change. The first batch
  // gives 10 + 20 + 30 + 40 + 50 = 150. Approval "r" then shrinks from 40 to 15 bytes (125) and
  // grows to 100 (210), and "r2" adds 5 (215). The order of the steps therefore matters.
  const struct {
    const char* why;
    PushOpsRequest request;
    std::uint64_t expected;
  } steps[] = {
      {"one of each",
       {.ops = {{"d", 1, filled(10)}},
        .checkpoints = {{"d", 1, filled(20), 0}},
        .snapshots = {{"d", 1, filled(30)}},
        .approvals = {{"r", 5, filled(40)}},
        .audits = {{"a", 1, filled(50)}}},
       150},
      {"duplicates add nothing", {.ops = {{"d", 1, filled(99)}}, .audits = {{"a", 2, filled(99)}}}, 150},
      {"approval replaced by a shorter one", {.approvals = {{"r", 6, filled(15)}}}, 125},
      {"approval replaced by a longer one", {.approvals = {{"r", 7, filled(100)}}}, 210},
      {"stale approval ignored", {.approvals = {{"r", 1, filled(1000)}}}, 210},
      {"new approval", {.approvals = {{"r2", 1, filled(5)}}}, 215},
      {"empty payloads", {.ops = {{"d", 2, {}}}}, 215},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    ASSERT_TRUE(db.push_batch(vault, s.request));
    auto total = db.stored_bytes(vault);
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, s.expected);
    EXPECT_EQ(static_cast<std::int64_t>(*total), five_sums(raw, vault));
  }
}

TEST_F(QuotaTest, VaultsAreCountedApart) {
  ASSERT_TRUE(db.push_batch(vault, {.ops = {{"d", 1, filled(10)}}}));
  ASSERT_TRUE(db.push_batch(uuid(2), {.ops = {{"d", 1, filled(7)}}}));
  expect_matches_sums(db, vault);
  expect_matches_sums(db, uuid(2));
  // This write meets totals that are already known. Vault 2 goes from 7 to 10; an audit booked to
  // the wrong vault would show as 13 and 7.
  ASSERT_TRUE(db.push_batch(uuid(2), {.audits = {{"a", 1, filled(3)}}}));
  auto first = db.stored_bytes(vault);
  auto second = db.stored_bytes(uuid(2));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 10u);
  EXPECT_EQ(*second, 10u);
}

TEST_F(QuotaTest, FollowsThePurge) {
  clock.set(1'000 * HOUR_MS);
  ASSERT_TRUE(db.push_batch(vault, {.ops = {{"d", 1, filled(10)}},
                                    .checkpoints = {{"d", 1, filled(20), 0}},
                                    .snapshots = {{"d", 1, filled(30)}, {"d", 2, filled(31)}},
                                    .approvals = {{"r", 1, filled(40)}},
                                    .audits = {{"a", 1, filled(50)}}}));
  ASSERT_TRUE(db.push_batch(uuid(2), {.ops = {{"d", 1, filled(4)}}}));
  expect_matches_sums(db, vault);
  expect_matches_sums(db, uuid(2));
  // With a 72 h TTL the purge cutoff is hour 1028: rows received at hour 1000 are past it, and the
  // op pushed next, at hour 1100, is not.
  clock.set(1'100 * HOUR_MS);
  ASSERT_TRUE(db.push_batch(vault, {.ops = {{"d", 2, filled(6)}}}));
  db.purge_expired();  // TTL 72 h: the first batch's ops, approval, audit and older snapshot go
  auto total = db.stored_bytes(vault);
  ASSERT_TRUE(total);
  // What stays is the checkpoint (20), which has no purge step, the newer snapshot (31), kept
  // although it is old because no later one supersedes it, and the fresh op (6): 57 bytes.
  EXPECT_EQ(*total, 20u + 31u + 6u);
  expect_matches_sums(db, vault);
  expect_matches_sums(db, uuid(2));
}

TEST(QuotaLegacy, RowsWithoutPayloadLenCountTheirBlobLength) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.file("old.db");
  const auto vault = uuid(1);
  {
    // The block closes this connection before the store opens the file, so the store meets a
    // finished table without the column and has to upgrade it.
    RawDb raw(path);  // an ops table from before payload_len existed
    raw.exec("CREATE TABLE relay_ops (vault_id TEXT NOT NULL, device_id TEXT NOT NULL, seq INTEGER NOT NULL, "
             "payload BLOB NOT NULL, received_at INTEGER NOT NULL, PRIMARY KEY (vault_id, device_id, seq))");
  }
  RelayDb db = open_db(path, clock);
  RawDb raw(path);
  ASSERT_TRUE(db.push_batch(vault, {.ops = {{"d", 1, filled(10)}}}));
  auto before = db.stored_bytes(vault);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 10u);
  // The upgraded column is nullable; a NULL length counts the stored blob.
  raw.exec("INSERT INTO relay_ops (vault_id, device_id, seq, payload, payload_len, received_at) VALUES ('" +
           vault.to_string() + "', 'legacy', 1, x'00010203040506', NULL, 0)");
  // The inserted blob is 7 bytes long, so 10 + 7 = 17. The row came from another connection, so
  // the total of 10 learned above must be taken again.
  auto after = db.stored_bytes(vault);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 17u);
  EXPECT_EQ(five_sums(raw, vault), 17);
}

// Two relay processes on one database file: each sees the other's writes.
TEST_F(QuotaTest, StaysRightAcrossTwoConnectionsOnOneFile) {
  // A separate clock lets `other` purge at a later time while `db` stays at its own.
  FakeClock other_clock;
  RelayDb other = open_db(path, other_clock);
  // Both stores learn the total first, so each later match needs them to notice the other's
  // commits.
  expect_matches_sums(db, vault);
  expect_matches_sums(other, vault);

  ASSERT_TRUE(db.push_batch(vault, {.ops = {{"d1", 1, filled(100)}}}));
  expect_matches_sums(other, vault);
  ASSERT_TRUE(other.push_batch(vault, {.approvals = {{"r", 1, filled(50)}}}));
  expect_matches_sums(db, vault);
  ASSERT_TRUE(db.push_batch(vault, {.approvals = {{"r", 2, filled(5)}}}));  // replaces other's row
  expect_matches_sums(other, vault);
  expect_matches_sums(db, vault);

  // A purge by one process shows in the other's total.
  other_clock.set(*clock.now_ms + 100 * HOUR_MS);
  other.purge_expired();
  auto seen_by_db = db.stored_bytes(vault);
  ASSERT_TRUE(seen_by_db);
  EXPECT_EQ(*seen_by_db, 0u);
  expect_matches_sums(other, vault);

  // And a plain outside write (no relay involved) is noticed too.
  raw.exec("DELETE FROM relay_ops");
  ASSERT_TRUE(other.push_batch(vault, {.ops = {{"d2", 1, filled(8)}}}));
  expect_matches_sums(db, vault);
  expect_matches_sums(other, vault);
}

TEST_F(QuotaTest, FailedBatchLeavesTheTotalRight) {
  expect_matches_sums(db, vault);
  for (const char* raise : {"ABORT", "ROLLBACK"}) {
    SCOPED_TRACE(raise);
    raw.exec(std::string("DROP TRIGGER IF EXISTS refuse; CREATE TRIGGER refuse BEFORE INSERT ON relay_audits "
                         "WHEN NEW.audit_id = 'bad' BEGIN SELECT RAISE(") +
             raise + ", 'refused'); END;");
    expect_matches_sums(db, vault);  // re-learn after the outside schema change
    // Each round needs its own seq, or the second op would be a duplicate and add nothing.
    const std::uint64_t seq = raise[0] == 'A' ? 1 : 2;
    auto pushed = db.push_batch(vault, {.ops = {{"d", seq, filled(9)}}, .audits = {{"bad", 1, filled(3)}}});
    ASSERT_FALSE(pushed);
    expect_matches_sums(db, vault);
  }
  auto total = db.stored_bytes(vault);
  ASSERT_TRUE(total);
  // The audit is refused in both rounds, but the op written before it is kept: 9 + 9 = 18. After
  // ABORT the transaction is still open, while ROLLBACK ends it and takes the op along, so that op
  // has to be written again.
  EXPECT_EQ(*total, 18u);
}

}  // namespace
}  // namespace tarnwick::relay
