/*
 * Checks what a relay store returns for rows already on disk: which rows pass, in what order, how
 * far a page or a pull goes, and which stored bytes fail to open. Tests write through the store's
 * own push, which seals payloads, or through a second raw SQL connection to the same file when
 * they need rows that push would not produce. They then read back through one table's read or
 * through the combined pull. A keep test picks ops and checkpoints by device and number before
 * their payloads are opened, and an empty one declines nothing.
 */
#include "relay/store/sqlite/relay_db.h"

#include "relay/store/sqlite/store_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tarnwick::relay {
namespace {

using testing::bytes;
using testing::FakeClock;
using testing::filled;
using testing::open_db;
using testing::RawDb;
using testing::TempDir;
using testing::uuid;

// Declines every row, so a read given this test has to succeed with nothing in it, whatever the
// payloads hold.
KeepTest keep_none() {
  return [](std::string_view, std::uint64_t) { return false; };
}

// Fixture with one store on a file of its own per test. Member order matters: path needs dir, db
// creates the tables that raw then changes behind the store's back, and destruction runs in
// reverse, so both connections go before the directory object does.
class ReadsTest : public ::testing::Test {
 protected:
  // The fatal assertion returns from this helper only, not from the calling test, which goes on to
  // its reads after a failed push.
  void push(const PushOpsRequest& request) {
    auto pushed = db.push_batch(vault, request);
    ASSERT_TRUE(pushed) << diagnostic(pushed.error());
  }

  // Checkpoints of device "d", timestamps 1..n, with the given payload sizes.
  void push_checkpoints(const std::vector<std::size_t>& sizes) {
    PushOpsRequest request;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Timestamps start at 1 because number 0 passes no since map and would vanish from every
      // filtered page.
      request.checkpoints.push_back({"d", i + 1, filled(sizes[i]), 0});
    }
    push(request);
  }

  CheckpointPage page(const SeqMap& since = {}) {
    auto read = db.read_checkpoints(vault, keep_after(since), checkpoint_page_full);
    EXPECT_TRUE(read) << diagnostic(read.error());
    // A failed read is recorded above and becomes an empty page, so the caller can go on without
    // dereferencing an error.
    return read ? std::move(*read) : CheckpointPage{};
  }

  TempDir dir;
  FakeClock clock;
  std::string path = dir.file("relay.db");
  RelayDb db = open_db(path, clock);
  RawDb raw{path};
  http::Uuid vault = uuid(1);
  // The vault id as a quoted SQL literal, ready to be joined into the raw statements.
  std::string v = "'" + vault.to_string() + "'";
};

// A vault without rows is no error: each read succeeds and returns an empty result. The op pushed
// to another vault shows that reads are confined to the vault asked for, as an empty database
// could not.
TEST_F(ReadsTest, EmptyVaultReadsEmpty) {
  push({.ops = {{"d", 1, bytes("other vault")}}});  // in vault 1; read vault 9
  const auto empty = uuid(9);
  auto ops = db.read_ops(empty, {});
  auto cps = db.read_checkpoints(empty, {}, checkpoint_page_full);
  auto snaps = db.read_latest_snapshots(empty);
  auto vector = db.read_version_vector(empty);
  auto approvals = db.pull_latest_approvals(empty);
  auto audits = db.pull_latest_audits(empty);
  ASSERT_TRUE(ops && cps && snaps && vector && approvals && audits);
  EXPECT_TRUE(ops->empty());
  EXPECT_TRUE(cps->checkpoints.empty());
  EXPECT_FALSE(cps->has_more);
  EXPECT_TRUE(snaps->empty());
  EXPECT_TRUE(vector->empty());
  EXPECT_TRUE(approvals->empty());
  EXPECT_TRUE(audits->empty());
}

TEST_F(ReadsTest, OpsComeSortedAndFilteredBySince) {
  std::vector<RelayOp> ops;
  // Each payload spells out its own device and seq, so the loop below can tell whether a payload
  // came back with the wrong row.
  for (std::uint64_t s = 1; s <= 10; ++s) ops.push_back({"d1", s, bytes("d1:" + std::to_string(s))});
  for (std::uint64_t s = 1; s <= 3; ++s) ops.push_back({"d2", s, bytes("d2:" + std::to_string(s))});
  // Insertion order must not show through in the result. The fixed seed keeps a failure
  // repeatable.
  std::shuffle(ops.begin(), ops.end(), std::mt19937(42));
  push({.ops = ops});

  auto read = db.read_ops(vault, keep_after({{"d1", 5}}));
  ASSERT_TRUE(read);
  std::vector<std::string> got;
  for (const auto& op : *read) {
    got.push_back(op.device_id + ":" + std::to_string(op.seq));
    EXPECT_EQ(op.payload, bytes(got.back()));
  }
  // d1 starts after its bound of 5, while d2 has no bound and comes whole. Seqs sort as numbers:
  // as text, d1:10 would come before d1:6.
  EXPECT_EQ(got, (std::vector<std::string>{"d1:6", "d1:7", "d1:8", "d1:9", "d1:10", "d2:1", "d2:2", "d2:3"}));
  auto vector = db.read_version_vector(vault);
  ASSERT_TRUE(vector);
  // The vector covers what is stored, not what a since map would let through, so d1 stands at 10.
  EXPECT_EQ(*vector, (SeqMap{{"d1", 10}, {"d2", 3}}));
}

// A number passes when it is strictly greater than its own device's bound, and a device missing
// from the map counts as bound 0, which is why 0 cannot pass. The largest bound guards against a
// rule written as number >= bound + 1: the sum would wrap to 0 and let the row through.
TEST_F(ReadsTest, SinceRuleTable) {
  const struct {
    const char* why;
    SeqMap since;
    std::string device;
    std::uint64_t number;
    bool passes;
  } cases[] = {
      {"empty map, 1", {}, "d", 1, true},
      {"empty map, 0 never passes", {}, "d", 0, false},
      {"equal to the bound", {{"d", 5}}, "d", 5, false},
      {"above the bound", {{"d", 5}}, "d", 6, true},
      {"other device's bound", {{"e", 5}}, "d", 1, true},
      {"largest bound", {{"d", 18446744073709551615ULL}}, "d", 18446744073709551615ULL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(passes_since(c.since, c.device, c.number), c.passes);
  }
}

TEST_F(ReadsTest, DeclinedRowsAreNeverOpened) {
  push({.ops = {{"d", 1, bytes("a")}, {"d", 2, bytes("b")}}, .checkpoints = {{"d", 1, bytes("c"), 0}}});
  // Damage every envelope: opening any of them would fail.
  Bytes damaged = bytes("TWR1");
  // The damaged bytes must still be taken for an envelope. A payload not recognised as one is
  // returned as stored, like the legacy rows further down, and would raise no error.
  damaged.resize(64, 0);
  raw.exec_with_blob("UPDATE relay_ops SET payload = ?1", damaged);
  raw.exec_with_blob("UPDATE relay_checkpoints SET payload = ?1", damaged);
  auto none = db.read_ops(vault, keep_none());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto no_cps = db.read_checkpoints(vault, keep_none(), checkpoint_page_full);
  ASSERT_TRUE(no_cps);
  EXPECT_TRUE(no_cps->checkpoints.empty());

  // The counter-check: with no test to decline them the same rows are opened and the read fails,
  // so the empty results above really came from skipping the payloads.
  auto all = db.read_ops(vault, {});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(),
            RelayError::internal("relay at-rest decrypt failed: incorrect master password or header tampered"));
}

// A page ends at 128 items or before the payload that would take it past 524288 bytes, whichever
// comes first. So 262144 + 262144 fits exactly, while 262144 + 262145 = 524289 stops after one.
// The first item is exempt from the byte limit: otherwise a single large checkpoint could never be
// delivered and paging would stall on it.
TEST_F(ReadsTest, CheckpointPaging) {
  const std::size_t MiB = 1048576;
  const struct {
    const char* why;
    std::vector<std::size_t> sizes;
    std::size_t returned;
    bool has_more;
  } cases[] = {
      {"128 small", std::vector<std::size_t>(128, 10), 128, false},
      {"129 small", std::vector<std::size_t>(129, 10), 128, true},
      {"two of 300000 bytes", {300000, 300000}, 1, true},
      {"exactly the byte budget", {262144, 262144}, 2, false},
      {"one byte over the budget", {262144, 262145}, 1, true},
      {"one oversized alone", {MiB}, 1, false},
      {"oversized first, then a small one", {MiB, 1}, 1, true},
      {"empty payloads count as items", std::vector<std::size_t>(130, 0), 128, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // All cases share one vault and device and reuse timestamps from 1, so rows left by an earlier
    // case would mix into this page.
    raw.exec("DELETE FROM relay_checkpoints");
    push_checkpoints(c.sizes);
    const CheckpointPage got = page();
    EXPECT_EQ(got.checkpoints.size(), c.returned);
    EXPECT_EQ(got.has_more, c.has_more);
    // What comes back must be an unbroken run from the oldest timestamp. A gap would be lost for
    // good, since the next request resumes after the last timestamp received.
    for (std::size_t i = 0; i < got.checkpoints.size(); ++i) {
      EXPECT_EQ(got.checkpoints[i].timestamp, i + 1);
      EXPECT_EQ(got.checkpoints[i].payload.size(), c.sizes[i]);
    }
  }
}

// Follows a client through two pages, the second asked for with the last timestamp it got for each
// device. At 3 bytes each, the item limit cuts the first page, not the byte limit. That leaves 200
// - 128 = 72 rows of d plus e:4, so 73; e:0 is stored but passes no bound.
TEST_F(ReadsTest, CheckpointPagesFollowCheckpointSince) {
  push_checkpoints(std::vector<std::size_t>(200, 3));
  push({.checkpoints = {{"e", 0, bytes("timestamp 0 never passes"), 0}, {"e", 4, bytes("e4"), 11}}});
  const CheckpointPage first = page();
  ASSERT_EQ(first.checkpoints.size(), 128u);
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.checkpoints.back().timestamp, 128u);

  const CheckpointPage second = page({{"d", 128}});
  ASSERT_EQ(second.checkpoints.size(), 73u);  // d:129..200 and e:4
  EXPECT_FALSE(second.has_more);
  EXPECT_EQ(second.checkpoints.front().timestamp, 129u);
  EXPECT_EQ(second.checkpoints.back(), (RelayCheckpoint{"e", 4, bytes("e4"), 11}));
}

// Only the greatest created_at of each device is returned, with devices in order: 20 beats 10 for
// d1, and d2 has just the one.
TEST_F(ReadsTest, LatestSnapshotPerDevice) {
  push({.snapshots = {{"d1", 10, bytes("old")}, {"d1", 20, bytes("new")}, {"d2", 5, bytes("only")}}});
  auto snaps = db.read_latest_snapshots(vault);
  ASSERT_TRUE(snaps);
  EXPECT_EQ(*snaps, (std::vector<RelaySnapshot>{{"d1", 20, bytes("new")}, {"d2", 5, bytes("only")}}));
}

// A checkpoint counts with its device_seq, not its timestamp: d1 has ops up to 7 and device_seq 9,
// giving 9 and not 100. d2 has no ops and still appears, and for d3 op 4 beats device_seq 2.
TEST_F(ReadsTest, VersionVectorTakesTheGreaterOfOpsAndCheckpoints) {
  push({.ops = {{"d1", 3, {}}, {"d1", 7, {}}, {"d3", 4, {}}},
        .checkpoints = {{"d1", 100, {}, 9}, {"d2", 50, {}, 12}, {"d3", 1, {}, 2}}});
  auto vector = db.read_version_vector(vault);
  ASSERT_TRUE(vector);
  EXPECT_EQ(*vector, (SeqMap{{"d1", 9}, {"d2", 12}, {"d3", 4}}));
}

// Newest updated_at first, and equal times by ascending request_id, so r-a precedes r-b at 5.
// Audits break their ties the other way, descending.
TEST_F(ReadsTest, ApprovalsNewestFirstTiesByRequestId) {
  push({.approvals = {{"r-b", 5, bytes("b")}, {"r-c", 9, bytes("c")}, {"r-a", 5, bytes("a")}, {"r-d", 1, bytes("d")}}});
  auto approvals = db.pull_latest_approvals(vault);
  ASSERT_TRUE(approvals);
  std::vector<std::string> ids;
  for (const auto& a : *approvals) ids.push_back(a.request_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r-c", "r-a", "r-b", "r-d"}));
}

// 6002 rows go in and the oldest 1002 are left out. Three share timestamp 5999, so the other 4997
// places run from 5998 down to 5998 - 4996 = 1002, the last timestamp expected.
TEST_F(ReadsTest, AuditsAreTheNewest5000) {
  PushOpsRequest request;
  for (std::uint64_t i = 0; i < 6000; ++i) request.audits.push_back({"a" + std::to_string(i), i, {}});
  request.audits.push_back({"tie-a", 5999, {}});
  request.audits.push_back({"tie-z", 5999, {}});
  push(request);
  auto audits = db.pull_latest_audits(vault);
  ASSERT_TRUE(audits);
  ASSERT_EQ(audits->size(), 5000u);
  // Ties on timestamp go by audit_id, descending.
  EXPECT_EQ((*audits)[0].audit_id, "tie-z");
  EXPECT_EQ((*audits)[1].audit_id, "tie-a");
  EXPECT_EQ((*audits)[2].audit_id, "a5999");
  EXPECT_EQ(audits->back().timestamp, 1002u);
  EXPECT_TRUE(std::is_sorted(audits->begin(), audits->end(),
                             [](const RelayAudit& a, const RelayAudit& b) { return a.timestamp > b.timestamp; }));
}

// Payloads stored without an envelope come back byte for byte. The inserts give no column names,
// so their values must follow the schema's column order; 17 is the length of the text, and the
// extra 0 for checkpoints is device_seq. The audit at timestamp 0 is returned too, as the rule
// that 0 never passes does not reach audits.
TEST_F(ReadsTest, LegacyPayloadsReadAsStoredInEveryTable) {
  const Bytes legacy = bytes("plain old payload");
  raw.exec_with_blob("INSERT INTO relay_ops VALUES (" + v + ", 'd', 1, ?1, 17, 0)", legacy);
  raw.exec_with_blob("INSERT INTO relay_checkpoints VALUES (" + v + ", 'd', 1, ?1, 17, 0, 0)", legacy);
  raw.exec_with_blob("INSERT INTO relay_snapshots VALUES (" + v + ", 'd', 1, ?1, 17, 0)", legacy);
  raw.exec_with_blob("INSERT INTO relay_approvals VALUES (" + v + ", 'r', 1, ?1, 17, 0)", legacy);
  raw.exec_with_blob("INSERT INTO relay_audits VALUES (" + v + ", 'a', 1, ?1, 17, 0)", legacy);
  raw.exec_with_blob("INSERT INTO relay_audits VALUES (" + v + ", 'empty', 0, ?1, 0, 0)", {});

  auto read = db.read_pull(vault, PullFilter{});
  ASSERT_TRUE(read) << diagnostic(read.error());
  // Two layers: the result says whether the read worked, and the optional inside it whether an
  // answer was produced or refused for its size. Both must hold before the double dereference
  // below.
  ASSERT_TRUE(*read);
  const PullOpsResponse* pulled = &**read;
  EXPECT_EQ(pulled->ops, (std::vector<RelayOp>{{"d", 1, legacy}}));
  EXPECT_EQ(pulled->checkpoints, (std::vector<RelayCheckpoint>{{"d", 1, legacy, 0}}));
  EXPECT_EQ(pulled->snapshots, (std::vector<RelaySnapshot>{{"d", 1, legacy}}));
  EXPECT_EQ(pulled->approvals, (std::vector<RelayApproval>{{"r", 1, legacy}}));
  EXPECT_EQ(pulled->audits, (std::vector<RelayAudit>{{"a", 1, legacy}, {"empty", 0, {}}}));
}

// An envelope is tied to its vault and to the kind of record, so copied bytes open only in the
// same vault and table. Each copy below changes one of these, and the last changes neither.
TEST_F(ReadsTest, EnvelopeMovedToAnotherVaultOrTableFailsToOpen) {
  push({.ops = {{"d", 1, bytes("secret")}}});
  const std::string other = "'" + uuid(2).to_string() + "'";
  raw.exec("INSERT INTO relay_ops SELECT " + other +
           ", device_id, seq, payload, payload_len, received_at FROM relay_ops");
  // The op now exists under both vaults, so the WHERE keeps this copy and the next to the original
  // row.
  raw.exec("INSERT INTO relay_audits SELECT vault_id, 'moved', 1, payload, payload_len, received_at FROM relay_ops "
           "WHERE vault_id = " +
           v);
  raw.exec(
      "INSERT INTO relay_ops SELECT vault_id, 'other device', 99, payload, payload_len, received_at FROM relay_ops "
      "WHERE vault_id = " +
      v);
  const RelayError failed = RelayError::internal(
      "relay at-rest decrypt failed: incorrect master password or header tampered");

  auto other_vault = db.read_ops(uuid(2), {});
  ASSERT_FALSE(other_vault);
  EXPECT_EQ(other_vault.error(), failed);
  auto other_table = db.pull_latest_audits(vault);
  ASSERT_FALSE(other_table);
  EXPECT_EQ(other_table.error(), failed);
  // Another row of the same vault and table is fine: rows are not bound.
  auto same_table = db.read_ops(vault, {});
  ASSERT_TRUE(same_table);
  ASSERT_EQ(same_table->size(), 2u);
  // The copy comes second because 'other device' sorts after 'd'.
  EXPECT_EQ((*same_table)[1].payload, bytes("secret"));
}

// Values the schema accepts but the reader must not: SQLite stores a negative integer, a text cast
// from any bytes, and text in a BLOB column as they are. The error gives the column's position in
// the read's own result, where device_id is 0, not its place in the table.
TEST_F(ReadsTest, BadColumnsAreDbErrors) {
  const struct {
    const char* why;
    std::string insert;
    std::string message;
  } cases[] = {
      {"negative seq", "INSERT INTO relay_ops VALUES (" + v + ", 'd', -1, x'00', 1, 0)",
       "integral value out of range at column 1 (seq)"},
      {"device id not UTF-8", "INSERT INTO relay_ops VALUES (" + v + ", CAST(x'ff' AS TEXT), 1, x'00', 1, 0)",
       "invalid UTF-8 text at column 0 (device_id)"},
      {"payload stored as text", "INSERT INTO relay_ops VALUES (" + v + ", 'd', 1, 'text', 4, 0)",
       "invalid column type, expected blob at column 2 (payload)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The bad row of an earlier case would otherwise be in the same vault and could fail the read
    // with its message instead.
    raw.exec("DELETE FROM relay_ops");
    raw.exec(c.insert);
    auto ops = db.read_ops(vault, {});
    ASSERT_FALSE(ops);
    EXPECT_EQ(ops.error(), RelayError::db(c.message));
  }
}

// Both bounds are exclusive, so op 1 and checkpoint 10 drop out. The version vector ignores them
// and takes the greater of op seq 2 and device_seq 6.
TEST_F(ReadsTest, PullReadsEverythingOrCheckpointsOnly) {
  push({.ops = {{"d1", 1, bytes("o1")}, {"d1", 2, bytes("o2")}},
        .checkpoints = {{"d1", 10, bytes("c10"), 5}, {"d1", 11, bytes("c11"), 6}},
        .snapshots = {{"d1", 1, bytes("s")}},
        .approvals = {{"r", 1, bytes("p")}},
        .audits = {{"a", 1, bytes("u")}}});
  auto read_full = db.read_pull(vault, {.since = {{"d1", 1}}, .checkpoint_since = {{"d1", 10}}});
  ASSERT_TRUE(read_full && *read_full);
  const PullOpsResponse* full = &**read_full;
  EXPECT_EQ(full->ops, (std::vector<RelayOp>{{"d1", 2, bytes("o2")}}));
  EXPECT_EQ(full->version_vector, (SeqMap{{"d1", 6}}));
  EXPECT_EQ(full->checkpoints, (std::vector<RelayCheckpoint>{{"d1", 11, bytes("c11"), 6}}));
  EXPECT_FALSE(full->checkpoints_has_more);
  EXPECT_EQ(full->snapshots.size(), 1u);
  EXPECT_EQ(full->approvals.size(), 1u);
  EXPECT_EQ(full->audits.size(), 1u);

  // Without bounds both checkpoints come back. The version vector stays empty as well, so a caller
  // must not take it for the state of the vault in this mode.
  auto read_only = db.read_pull(vault, {.checkpoints_only = true});
  ASSERT_TRUE(read_only && *read_only);
  const PullOpsResponse* only = &**read_only;
  EXPECT_TRUE(only->ops.empty());
  EXPECT_TRUE(only->version_vector.empty());
  EXPECT_EQ(only->checkpoints.size(), 2u);
  EXPECT_TRUE(only->snapshots.empty());
  EXPECT_TRUE(only->approvals.empty());
  EXPECT_TRUE(only->audits.empty());
}

// The size test sees the totals of the whole answer and decides whether any payload is opened. The
// totals must therefore follow the same filters and page limit as the read itself: a row that the
// answer leaves out must not be counted.
TEST_F(ReadsTest, PullIsSizedFromStoredLengthsBeforeAnyPayloadOpens) {
  push({.ops = {{"d1", 1, filled(100)}, {"d1", 2, filled(200)}, {"d2", 1, filled(50)}},
        .checkpoints = {{"d1", 10, filled(300000), 1}, {"d1", 11, filled(300000), 2}},
        .snapshots = {{"d1", 1, filled(10)}, {"d1", 2, filled(20)}},
        .approvals = {{"request", 1, filled(30)}},
        .audits = {{"audit", 1, filled(40)}}});
  // Stays empty unless the size test is called, which the assertion after the read relies on.
  std::optional<AnswerShape> asked;
  auto read = db.read_pull(vault, {.since = {{"d1", 1}}}, [&](const AnswerShape& shape) {
    asked = shape;
    return true;
  });
  ASSERT_TRUE(read && *read);
  ASSERT_TRUE(asked);
  // What the read returns, as stored: ops d1:2 and d2:1, one checkpoint
  // (two would pass the page's bytes), the newest snapshot, the approval and
  // the audit entry; each sealed in its envelope.
  EXPECT_EQ((*read)->checkpoints.size(), 1u);
  EXPECT_EQ(asked->records, 6u);
  // Bytes of the device, request and audit ids in the order listed above: d1, d2, d1, d1,
  // "request" and "audit", 20 in all.
  EXPECT_EQ(asked->id_bytes, 2u + 2 + 2 + 2 + 7 + 5);
  EXPECT_EQ(asked->payload_bytes, 200u + 50 + 300000 + 20 + 30 + 40 + 6 * envelope::OVERHEAD);
  EXPECT_EQ(asked->read_buffer_bytes, 2 * (300000 + envelope::OVERHEAD));

  // Refused, it opens nothing: not even the damaged envelope that fails the
  // read that opens it.
  raw.exec("UPDATE relay_ops SET payload = x'5457523100' WHERE seq = 2");
  auto refused = db.read_pull(vault, {}, [](const AnswerShape&) { return false; });
  // A refusal is a success without an answer, not an error. The last read has the same empty
  // filter and no size test; it fails on the damaged op, which shows that the refused read would
  // have met it too.
  ASSERT_TRUE(refused) << diagnostic(refused.error());
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(db.read_pull(vault, {}));
}

// A keep test runs in the middle of a read, while the store is marked as in use, so calling the
// same store from inside it ends the process instead of returning an error. The pushed op is
// needed: without a row the test would not be called and nothing would die.
TEST_F(ReadsTest, CallingBackIntoTheStoreFromAKeepTestIsFatal) {
  push({.ops = {{"d", 1, bytes("x")}}});
  EXPECT_DEATH(
      {
        (void)db.read_ops(vault, [this](std::string_view, std::uint64_t) {
          (void)db.stored_bytes(vault);
          return true;
        });
      },
      "relay store used re-entrantly");
}

}  // namespace
}  // namespace tarnwick::relay
