/*
 * Checks what the relay store writes to a real SQLite file: pushed records, payload sizes, token
 * registrations and the purge of expired rows. Tests write through db and then look at the same
 * file through raw, a second connection, so that rows and columns are seen as stored and not just
 * as the store reports them. received_at and registered_at come from a FakeClock, so a test dates
 * its rows by setting the clock before it pushes. PurgeTest builds on the same fixture: it pushes
 * at chosen past times, moves the clock to the present and then purges.
 */
#include "relay/store/sqlite/relay_db.h"

#include "relay/store/sqlite/store_test_util.h"

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

using testing::bytes;
using testing::FakeClock;
using testing::open_db;
using testing::RawDb;
using testing::TempDir;
using testing::uuid;

constexpr std::uint64_t HOUR_MS = 3600000;

class WritesTest : public ::testing::Test {
 protected:
  // The table name is spliced into the SQL as it stands, because SQLite cannot bind a table name
  // as a parameter. Pass plain literals.
  std::uint64_t count(const std::string& table) {
    return static_cast<std::uint64_t>(raw.integer("SELECT count(*) FROM " + table));
  }

  // The declaration order matters: path needs dir, db needs path and clock, and raw opens the file
  // after db has. Destruction runs in reverse, so both connections are gone before dir is.
  TempDir dir;
  FakeClock clock;
  std::string path = dir.file("relay.db");
  RelayDb db = open_db(path, clock);
  RawDb raw{path};
  http::Uuid vault = uuid(1);
};

TEST_F(WritesTest, DuplicateOpIsStoredOnceAndKeepsTheFirstPayload) {
  // Both ops have device d1 and seq 1 but differ in length, so payload_len shows which one was
  // kept: 5 for "first", 14 for the other.
  const std::vector<RelayOp> first{{"d1", 1, bytes("first")}};
  const std::vector<RelayOp> second{{"d1", 1, bytes("second, longer")}};
  auto a = db.push_ops(vault, first);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 1u);
  auto b = db.push_ops(vault, second);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 0u);
  EXPECT_EQ(count("relay_ops"), 1u);
  EXPECT_EQ(raw.integer("SELECT payload_len FROM relay_ops"), 5);
  auto ops = db.read_ops(vault, {});
  ASSERT_TRUE(ops);
  EXPECT_EQ((*ops)[0].payload, bytes("first"));
}

TEST_F(WritesTest, DuplicatesOfEveryInsertOnlyKindAreIgnored) {
  PushOpsRequest request;
  request.ops = {{"d1", 1, bytes("o")}, {"d1", 1, bytes("o2")}, {"d2", 1, bytes("o3")}};
  // The two checkpoints differ in payload and in device_seq, 1 against 2, so a stored device_seq
  // of 1 shows that the first one won.
  request.checkpoints = {{"d1", 10, bytes("c"), 1}, {"d1", 10, bytes("c2"), 2}};
  request.snapshots = {{"d1", 5, bytes("s")}, {"d1", 5, bytes("s2")}};
  // The timestamps differ, 7 against 8, and still only one row is stored: within a vault the audit
  // id alone decides what is a duplicate.
  request.audits = {{"a1", 7, bytes("a")}, {"a1", 8, bytes("a2")}};
  auto accepted = db.push_batch(vault, request);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, 2u);  // only newly stored ops count
  EXPECT_EQ(count("relay_ops"), 2u);
  EXPECT_EQ(count("relay_checkpoints"), 1u);
  EXPECT_EQ(raw.integer("SELECT device_seq FROM relay_checkpoints"), 1);
  EXPECT_EQ(count("relay_snapshots"), 1u);
  EXPECT_EQ(count("relay_audits"), 1u);
  EXPECT_EQ(raw.integer("SELECT timestamp FROM relay_audits"), 7);

  // Sending the same request again must succeed and count 0, so a client can repeat a push without
  // knowing whether the first one arrived.
  auto again = db.push_batch(vault, request);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_F(WritesTest, ApprovalIsReplacedOnlyByAStrictlyNewerOne) {
  const struct {
    std::uint64_t updated_at;
    const char* payload;
    std::uint64_t counted;
    std::uint64_t stored_updated_at;
    const char* stored_payload;
  } steps[] = {
      {5, "v5", 1, 5, "v5"},
      {5, "v5 again", 0, 5, "v5"},  // equal: the first version stays
      {6, "v6 longer", 1, 6, "v6 longer"},
      {4, "v4", 0, 6, "v6 longer"},  // older: nothing changes
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.payload);
    // The clock moves on at every step; otherwise a renewed received_at would equal the old one
    // and the checks at the end of the loop could not tell them apart.
    clock.set(*clock.now_ms + 1000);
    const RelayApproval approval{"r1", s.updated_at, bytes(s.payload)};
    // On the first step the table is still empty, but that step counts 1 and so never compares
    // against this value.
    const std::uint64_t received_before = static_cast<std::uint64_t>(
        raw.integer("SELECT received_at FROM relay_approvals"));
    auto counted = db.push_approvals(vault, {&approval, 1});
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, s.counted);
    auto approvals = db.pull_latest_approvals(vault);
    ASSERT_TRUE(approvals);
    ASSERT_EQ(approvals->size(), 1u);
    EXPECT_EQ((*approvals)[0].updated_at, s.stored_updated_at);
    EXPECT_EQ((*approvals)[0].payload, bytes(s.stored_payload));
    // The length column has to change together with the payload: 2 for "v5", then 9 once "v6
    // longer" has replaced it.
    EXPECT_EQ(raw.integer("SELECT payload_len FROM relay_approvals"),
              static_cast<std::int64_t>(std::string_view(s.stored_payload).size()));
    const std::uint64_t received_after = static_cast<std::uint64_t>(
        raw.integer("SELECT received_at FROM relay_approvals"));
    if (s.counted == 1) {
      EXPECT_EQ(received_after, *clock.now_ms);  // a replacement renews received_at
    } else {
      EXPECT_EQ(received_after, received_before);
    }
  }
}

TEST_F(WritesTest, EmptyBatchReturnsZeroAndWritesNothing) {
  // SQLite changes data_version on a connection when another connection has committed to the file.
  // Reading it through raw before and after therefore shows whether db committed anything, even a
  // transaction that left no rows.
  const auto changes_before = raw.integer("PRAGMA data_version");
  auto accepted = db.push_batch(vault, PushOpsRequest{});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, 0u);
  EXPECT_EQ(raw.integer("PRAGMA data_version"), changes_before);
}

TEST_F(WritesTest, PayloadLenIsThePlaintextLengthAndTheBlobAnEnvelope) {
  const RelayOp op{"d1", 1, testing::filled(1000)};
  ASSERT_TRUE(db.push_ops(vault, {&op, 1}));
  EXPECT_EQ(raw.integer("SELECT payload_len FROM relay_ops"), 1000);
  // The envelope adds 44 bytes to the 1000 of plaintext; the first four bytes of the blob are the
  // TWR1 marker checked next.
  EXPECT_EQ(raw.integer("SELECT length(payload) FROM relay_ops"), 1044);
  EXPECT_EQ(raw.blobs("SELECT substr(payload, 1, 4) FROM relay_ops")[0], bytes("TWR1"));
  EXPECT_EQ(raw.integer("SELECT received_at FROM relay_ops"), static_cast<std::int64_t>(*clock.now_ms));
}

TEST_F(WritesTest, LargeClientTimesAreStoredAsTheirBitPattern) {
  const RelayAudit audit{"a1", 0xFFFFFFFFFFFFFFFFULL, bytes("x")};
  ASSERT_TRUE(db.push_audits(vault, {&audit, 1}));
  // SQLite integers are signed 64-bit, so 2^64-1, with all bits set, is stored as -1. Reading it
  // back through db must turn the same bits into the original unsigned value.
  EXPECT_EQ(raw.integer("SELECT timestamp FROM relay_audits"), -1);
  auto audits = db.pull_latest_audits(vault);
  ASSERT_TRUE(audits);
  EXPECT_EQ((*audits)[0].timestamp, 0xFFFFFFFFFFFFFFFFULL);
}

// A record that SQLite refuses mid-batch, by a trigger on the file.
TEST_F(WritesTest, FailingRecordKeepsEarlierRecordsAndSkipsLaterOnes) {
  // In SQLite, ABORT undoes just the failing statement, while ROLLBACK also ends the open
  // transaction. The expectations are the same for both, so records accepted before the failure
  // must survive even when SQLite throws the transaction away.
  for (const char* raise : {"ABORT", "ROLLBACK"}) {
    SCOPED_TRACE(raise);
    raw.exec("DELETE FROM relay_ops; DELETE FROM relay_checkpoints; DELETE FROM relay_approvals;");
    // The trigger is part of the database file, so db meets it although raw created it. It is
    // dropped first because the second pass needs the same name with the other RAISE action.
    raw.exec(std::string("DROP TRIGGER IF EXISTS refuse; CREATE TRIGGER refuse BEFORE INSERT ON relay_approvals "
                         "WHEN NEW.request_id = 'bad' BEGIN SELECT RAISE(") +
             raise + ", 'refused by test'); END;");
    PushOpsRequest request;
    request.ops = {{"d1", 1, bytes("a")}, {"d1", 2, bytes("b")}};
    request.checkpoints = {{"d1", 1, bytes("c"), 2}};
    // The refused record sits between two good ones, and an audit follows in a later list. This
    // shows that work stops at the failure, both within the approvals and for the lists after
    // them.
    request.approvals = {{"good", 1, bytes("g")}, {"bad", 1, bytes("x")}, {"late", 1, bytes("l")}};
    request.audits = {{"a1", 1, bytes("never")}};
    auto result = db.push_batch(vault, request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RelayError::db("refused by test"));
    EXPECT_EQ(count("relay_ops"), 2u);
    EXPECT_EQ(count("relay_checkpoints"), 1u);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM relay_approvals WHERE request_id = 'good'"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM relay_approvals WHERE request_id IN ('bad', 'late')"), 0);
    EXPECT_EQ(count("relay_audits"), 0u);
  }
}

TEST_F(WritesTest, ThreeOpsWhoseSecondFailsKeepTheFirst) {
  raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON relay_ops WHEN NEW.seq = 2 "
           "BEGIN SELECT RAISE(ABORT, 'no second'); END;");
  const std::vector<RelayOp> ops{{"d", 1, bytes("1")}, {"d", 2, bytes("2")}, {"d", 3, bytes("3")}};
  auto result = db.push_ops(vault, ops);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RelayErrorKind::Db);
  // SQLite's conversion of text to an integer stops at the comma, so "1,3" would read as 1 as
  // well. The row count that follows is what rules out a stored seq 3.
  EXPECT_EQ(raw.integer("SELECT group_concat(seq) FROM relay_ops"), 1);
  EXPECT_EQ(count("relay_ops"), 1u);
}

TEST_F(WritesTest, SeqOf2To63IsRefusedBeforeAnythingIsWritten) {
  // Both cases begin with a valid op, so an empty relay_ops shows that the whole request is
  // checked before the first insert. The limit is 2^63-1, the largest signed 64-bit integer;
  // unlike audit timestamps, larger values are refused and not stored as negative numbers.
  const struct {
    const char* why;
    PushOpsRequest request;
    std::string message;
  } cases[] = {
      {"op seq 2^63",
       {.ops = {{"d", 1, bytes("ok")}, {"d", 9223372036854775808ULL, bytes("x")}}},
       "invalid `seq` in ops[1]: 9223372036854775808 is greater than the largest allowed value "
       "9223372036854775807"},
      {"checkpoint device_seq 2^64-1",
       {.ops = {{"d", 1, bytes("ok")}}, .checkpoints = {{"d", 1, bytes("c"), 18446744073709551615ULL}}},
       "invalid `device_seq` in checkpoints[0]: 18446744073709551615 is greater than the largest allowed value "
       "9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto checked = validate_store_push(c.request);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), RelayError::bad_request(c.message));
    auto pushed = db.push_batch(vault, c.request);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), RelayError::bad_request(c.message));
    EXPECT_EQ(count("relay_ops"), 0u);
    EXPECT_EQ(count("relay_checkpoints"), 0u);
  }
}

TEST_F(WritesTest, LargestAllowedSeqIsStoredAndReadBack) {
  // Both numbers are exactly 2^63-1, one below the first refused value, so an off-by-one in the
  // range check would show here.
  PushOpsRequest request{.ops = {{"d", 9223372036854775807ULL, bytes("max")}},
                         .checkpoints = {{"d", 1, bytes("c"), 9223372036854775807ULL}}};
  ASSERT_TRUE(validate_store_push(request));
  auto pushed = db.push_batch(vault, request);
  ASSERT_TRUE(pushed);
  auto vector = db.read_version_vector(vault);
  ASSERT_TRUE(vector);
  EXPECT_EQ(*vector, (SeqMap{{"d", 9223372036854775807ULL}}));
}

TEST_F(WritesTest, IncomingBytesSumEveryListSaturating) {
  PushOpsRequest request{.ops = {{"d", 1, testing::filled(10)}},
                         .checkpoints = {{"d", 1, testing::filled(20), 0}},
                         .snapshots = {{"d", 1, testing::filled(30)}},
                         .approvals = {{"r", 1, testing::filled(40)}},
                         .audits = {{"a", 1, testing::filled(1)}}};
  // 10 + 20 + 30 + 40 + 1 = 101; since no list is empty, leaving out any one of them would change
  // the sum.
  EXPECT_EQ(incoming_payload_bytes(request), 101u);
  EXPECT_EQ(incoming_payload_bytes(PushOpsRequest{}), 0u);
}

TEST_F(WritesTest, TokenRegistrationAndVerification) {
  const std::string hash(64, 'a');
  EXPECT_FALSE(db.verify_token(vault, hash));  // unregistered

  auto first = db.register_token(vault, hash);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(raw.integer("SELECT registered_at FROM vault_auth"), static_cast<std::int64_t>(*clock.now_ms));
  // Registering the same hash again is not an error: the result holds false, meaning that nothing
  // new was stored. A different hash for the same vault fails, and the first hash stays in place.
  auto again = db.register_token(vault, hash);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto other = db.register_token(vault, std::string(64, 'b'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), RelayError::unauthorized());
  EXPECT_EQ(raw.blobs("SELECT token_hash FROM vault_auth")[0], bytes(hash));

  const struct {
    const char* why;
    std::string presented;
    bool ok;
  } cases[] = {
      {"exact", hash, true},
      {"differs in case", std::string(63, 'a') + "A", false},
      {"trailing character", hash + "a", false},
      {"one short", std::string(63, 'a'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(db.verify_token(vault, c.presented), c.ok);
  }
  EXPECT_FALSE(db.verify_token(uuid(2), hash));  // other vault
}

class PurgeTest : public WritesTest {
 protected:
  void at(std::uint64_t ms) { clock.set(ms); }
  // A fixed present, large enough that going back 1000 hours (3,600,000,000 ms) does not wrap
  // below zero in unsigned arithmetic.
  const std::uint64_t now = 1'700'000'000'000ULL;
};

TEST_F(PurgeTest, ExpiredOpsApprovalsAuditsGoCheckpointsStay) {
  // The two ages lie one hour on either side of the fixture's time limit, so a cutoff that is off
  // by more than an hour in either direction fails the test.
  const std::vector<std::pair<std::uint64_t, const char*>> ages = {{73, "old"}, {71, "young"}};
  for (const auto& [hours, id] : ages) {
    at(now - hours * HOUR_MS);
    PushOpsRequest request{.ops = {{id, 1, bytes("o")}},
                           .checkpoints = {{id, 1, bytes("c"), 0}},
                           .approvals = {{id, 1, bytes("p")}},
                           .audits = {{id, 1, bytes("a")}}};
    ASSERT_TRUE(db.push_batch(vault, request));
  }
  at(now);
  db.purge_expired();
  EXPECT_EQ(raw.integer("SELECT count(*) FROM relay_ops WHERE device_id = 'old'"), 0);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM relay_ops WHERE device_id = 'young'"), 1);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM relay_approvals WHERE request_id = 'old'"), 0);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM relay_approvals WHERE request_id = 'young'"), 1);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM relay_audits WHERE audit_id = 'old'"), 0);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM relay_audits WHERE audit_id = 'young'"), 1);
  EXPECT_EQ(count("relay_checkpoints"), 2u);
}

TEST_F(PurgeTest, NewestSnapshotOfEachDeviceSurvivesAnyAge) {
  at(now - 1000 * HOUR_MS);
  PushOpsRequest request{
      .snapshots = {{"d1", 10, bytes("d1 old")}, {"d1", 20, bytes("d1 newest")}, {"d2", 5, bytes("d2 only")}}};
  ASSERT_TRUE(db.push_batch(vault, request));
  // The same device id in another vault, with a lower created_at. If the newest snapshot were
  // chosen by device alone, 20 would beat 1 and this row would be purged.
  ASSERT_TRUE(db.push_batch(uuid(2), PushOpsRequest{.snapshots = {{"d1", 1, bytes("other vault")}}}));
  at(now - HOUR_MS);  // young, but superseded by created_at 20: stays, not expired
  ASSERT_TRUE(db.push_batch(vault, PushOpsRequest{.snapshots = {{"d1", 15, bytes("d1 young")}}}));
  at(now);
  db.purge_expired();
  auto snapshots = raw.blobs(
      "SELECT device_id || ':' || created_at FROM relay_snapshots ORDER BY vault_id, device_id, created_at");
  // Only d1:10 is gone, being both expired and superseded. d1:20 and d2:5 are just as old but are
  // the newest of their devices, and d1:15 is only an hour old. The other vault's row comes last
  // because vault_id sorts first.
  EXPECT_EQ(snapshots, (std::vector<Bytes>{bytes("d1:15"), bytes("d1:20"), bytes("d2:5"), bytes("d1:1")}));
}

TEST_F(PurgeTest, RegistrationsSurvive) {
  at(0);
  ASSERT_TRUE(db.register_token(vault, std::string(64, 'c')));
  at(now);
  db.purge_expired();
  EXPECT_TRUE(db.verify_token(vault, std::string(64, 'c')));
}

TEST_F(PurgeTest, TtlLongerThanTheEpochDeletesNothing) {
  TempDir other;
  FakeClock long_clock;
  // The time limit is given when the store is opened, so this test needs its own file and clock.
  // 10^9 hours are 3.6 * 10^15 ms, more than now, so an unsigned now minus limit would wrap to a
  // huge cutoff and delete the op received at 0.
  auto forever = open_db(other.file("f.db"), long_clock, /*ttl_hours=*/1'000'000'000);
  long_clock.set(0);
  const RelayOp op{"d", 1, bytes("x")};
  ASSERT_TRUE(forever.push_ops(vault, {&op, 1}));
  long_clock.set(now);
  forever.purge_expired();
  RawDb raw_other(other.file("f.db"));
  EXPECT_EQ(raw_other.integer("SELECT count(*) FROM relay_ops"), 1);
}

TEST_F(PurgeTest, SaturatedTtlNeverExpires) {
  TempDir other;
  FakeClock max_clock;
  // With this many hours the conversion to milliseconds no longer fits in 64 bits and must not
  // wrap into a limit that expires anything.
  auto forever = open_db(other.file("f.db"), max_clock, std::numeric_limits<std::uint64_t>::max());
  max_clock.set(0);
  const RelayOp op{"d", 1, bytes("x")};
  ASSERT_TRUE(forever.push_ops(vault, {&op, 1}));
  // This is 2^63-1, the largest time that still fits a signed SQLite integer, which makes the op
  // received at 0 as old as it can be.
  max_clock.set(std::numeric_limits<std::uint64_t>::max() / 2);
  forever.purge_expired();
  RawDb raw_other(other.file("f.db"));
  EXPECT_EQ(raw_other.integer("SELECT count(*) FROM relay_ops"), 1);
}

}  // namespace
}  // namespace tarnwick::relay
