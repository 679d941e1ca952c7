/*
 * Exercises how a RelayDb comes into being: creating, reopening and upgrading the database file,
 * handling the key file beside it, and turning open's arguments into limits. The file-backed tests
 * work in their own temporary directory. Several let one store write and close inside an inner
 * block, then open the same path again, so that whatever the second store knows must have come
 * from disk. RawDb goes around RelayDb with plain SQL, to plant rows the store would not write
 * itself and to inspect what it left behind. ASSERT guards results that are dereferenced
 * afterwards; EXPECT lets the remaining checks run.
 */
#include "relay/store/sqlite/relay_db.h"

#include "core/platform/sensitive_region.h"
#include "relay/store/sqlite/store_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

namespace tarnwick::relay {
namespace {

using testing::bytes;
using testing::FakeClock;
using testing::open_db;
using testing::RawDb;
using testing::TempDir;
using testing::uuid;

// Accepts every row whatever its two arguments, so read_ops has to open each payload of the vault
// and a single one that does not open fails the whole read.
KeepTest keep_all() {
  return [](std::string_view, std::uint64_t) { return true; };
}

TEST(RelayDbOpen, FirstStartCreatesDatabaseAndKeyFile) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.file("relay.db");
  { auto db = open_db(path, clock); }
  // The store is already closed here, so these checks see what survives it on disk.
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(std::filesystem::exists(path + ".storage_key"));
  EXPECT_EQ(std::filesystem::file_size(path + ".storage_key"), 32u);
  RawDb raw(path);
  for (const char* table :
       {"relay_ops", "relay_checkpoints", "relay_snapshots", "relay_approvals", "relay_audits", "vault_auth"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(raw.integer(std::string("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '") + table +
                          "'"),
              1);
  }
  // Counts only the named indexes: those SQLite makes for primary keys are called
  // sqlite_autoindex_... and do not match. Adding or dropping an index in the schema means
  // changing this number.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_relay_%'"), 10);
  // WAL mode is recorded in the database file itself, which is why a separate connection can
  // observe what the store set.
  EXPECT_EQ(raw.blobs("PRAGMA journal_mode")[0], bytes("wal"));
}

// The key is loaded into one protected block; the readers share it instead
// of holding copies of their own.
TEST(RelayDbOpen, ReadersShareTheOneProtectedKey) {
  TempDir dir;
  FakeClock clock;
  // Taken before the store opens, because the registry is process-wide and may already hold
  // regions; the test compares against this state instead of assuming an empty one.
  const auto before = core::SENSITIVE_REGIONS.snapshot();
  {
    auto db = open_db(dir.file("relay.db"), clock);
    const auto opened = core::SENSITIVE_REGIONS.snapshot();
    ASSERT_EQ(opened.size(), before.size() + 1) << "the key is registered";
    EXPECT_EQ(opened.back().length, 32u);
    auto first = db.open_reader();
    auto second = db.open_reader();
    ASSERT_TRUE(first && second);
    // Compares the whole list and not just its size, so a reader that swapped the region for
    // another would also be noticed.
    EXPECT_EQ(core::SENSITIVE_REGIONS.snapshot(), opened) << "readers hold no key of their own";
  }
  // The store and both readers are gone by now, so the last holder of the key has released its
  // region.
  EXPECT_EQ(core::SENSITIVE_REGIONS.snapshot(), before);
}

TEST(RelayDbOpen, RestartReusesTheKeyAndPayloadsStillOpen) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.file("relay.db");
  const auto vault = uuid(1);
  {
    auto db = open_db(path, clock);
    const RelayOp op{"d1", 1, bytes("kept across restarts")};
    ASSERT_TRUE(db.push_ops(vault, {&op, 1}));
  }
  // Reads the key file as raw bytes. The extra parentheses around the first iterator keep the
  // compiler from taking this line for a function declaration.
  std::ifstream in(path + ".storage_key", std::ios::binary);
  const std::string key_before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto db = open_db(path, clock);
  auto ops = db.read_ops(vault, keep_all());
  ASSERT_TRUE(ops) << diagnostic(ops.error());
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].payload, bytes("kept across restarts"));
  std::ifstream again(path + ".storage_key", std::ios::binary);
  // Opening must read an existing key and leave it alone: a rewritten key would make the payloads
  // sealed earlier unreadable.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), key_before);
}

TEST(RelayDbOpen, NewKeyFileMakesOldEnvelopesFailButLegacyRowsStillRead) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.file("relay.db");
  const auto vault = uuid(1);
  {
    auto db = open_db(path, clock);
    const RelayOp op{"d1", 1, bytes("sealed")};
    ASSERT_TRUE(db.push_ops(vault, {&op, 1}));
  }
  {
    RawDb raw(path);
    // Plants an unsealed payload, as a legacy row holds it; the 6 is the blob's length. Going
    // through push_snapshots would have sealed it.
    raw.exec("INSERT INTO relay_snapshots VALUES ('" + vault.to_string() + "', 'd1', 5, x'6c6567616379', 6, 0)");
  }
  // With its key file missing, the next open creates a fresh key, which cannot open the op sealed
  // above.
  std::filesystem::remove(path + ".storage_key");
  auto db = open_db(path, clock);
  auto ops = db.read_ops(vault, keep_all());
  ASSERT_FALSE(ops);
  EXPECT_EQ(ops.error(),
            RelayError::internal("relay at-rest decrypt failed: incorrect master password or header tampered"));
  // The failure belongs to the payload, not to the store: the same connection still reads the
  // snapshot, which never depended on a key.
  auto snapshots = db.read_latest_snapshots(vault);
  ASSERT_TRUE(snapshots);
  ASSERT_EQ(snapshots->size(), 1u);
  EXPECT_EQ((*snapshots)[0].payload, bytes("legacy"));
}

TEST(RelayDbOpen, WrongLengthKeyFileStopsStartUp) {
  TempDir dir;
  const std::string path = dir.file("relay.db");
  // One byte short of the 32 a key needs. The file sits at the default key path, so open finds it
  // without being given key_path.
  std::ofstream(path + ".storage_key", std::ios::binary) << std::string(31, 'k');
  auto db = RelayDb::open(path, 72, 100);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), RelayError::internal("invalid relay storage key length in '" + path +
                                             ".storage_key': expected 32, got 31"));
}

TEST(RelayDbOpen, MemoryDatabaseWritesNoKeyFile) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // Moves into the empty directory so that a file wrongly created under a relative name, such as
  // ":memory:.storage_key", would land where the last check looks.
  std::filesystem::current_path(dir.path());
  {
    auto db = RelayDb::open(":memory:", 72, 100);
    ASSERT_TRUE(db);
    const RelayOp op{"d", 1, bytes("x")};
    ASSERT_TRUE(db->push_ops(uuid(1), {&op, 1}));
    auto ops = db->read_ops(uuid(1), keep_all());
    ASSERT_TRUE(ops);
    EXPECT_EQ(ops->size(), 1u);
  }
  // Goes back before the temporary directory is destroyed, so the process does not keep it as its
  // working directory.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RelayDbOpen, UnopenableDatabaseIsADbError) {
  TempDir dir;
  auto db = RelayDb::open(dir.file("no-such-dir/relay.db"), 72, 100);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, RelayErrorKind::Db);
  // The text adds the missing parent directory to SQLite's own message, so an operator can see
  // which part of the path is wrong.
  EXPECT_EQ(db.error().text,
            "unable to open database file (the directory '" + dir.file("no-such-dir") + "' does not exist)");
}

TEST(RelayDbOpen, UpgradesAnOldSchemaAndFillsPayloadLengths) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.file("old.db");
  const auto vault = uuid(1);
  const std::string v = "'" + vault.to_string() + "'";
  {
    // The tables as they were before payload_len and device_seq existed.
    RawDb raw(path);
    raw.exec(
        "CREATE TABLE relay_ops (vault_id TEXT NOT NULL, device_id TEXT NOT NULL, seq INTEGER NOT NULL, "
        "payload BLOB NOT NULL, received_at INTEGER NOT NULL, PRIMARY KEY (vault_id, device_id, seq));"
        "CREATE TABLE relay_checkpoints (vault_id TEXT NOT NULL, device_id TEXT NOT NULL, timestamp INTEGER NOT NULL, "
        "payload BLOB NOT NULL, received_at INTEGER NOT NULL, PRIMARY KEY (vault_id, device_id, timestamp));"
        "CREATE TABLE relay_snapshots (vault_id TEXT NOT NULL, device_id TEXT NOT NULL, created_at INTEGER NOT NULL, "
        "payload BLOB NOT NULL, received_at INTEGER NOT NULL, PRIMARY KEY (vault_id, device_id, created_at));"
        "CREATE TABLE relay_approvals (vault_id TEXT NOT NULL, request_id TEXT NOT NULL, updated_at INTEGER NOT NULL, "
        "payload BLOB NOT NULL, received_at INTEGER NOT NULL, PRIMARY KEY (vault_id, request_id));"
        "CREATE TABLE relay_audits (vault_id TEXT NOT NULL, audit_id TEXT NOT NULL, timestamp INTEGER NOT NULL, "
        "payload BLOB NOT NULL, received_at INTEGER NOT NULL, PRIMARY KEY (vault_id, audit_id));");
    // The five payloads differ in length (5, 2, 3, 1 and 4 bytes), so a length filled in from the
    // wrong table would show.
    raw.exec("INSERT INTO relay_ops VALUES (" + v + ", 'd1', 1, x'0102030405', 0)");
    raw.exec("INSERT INTO relay_checkpoints VALUES (" + v + ", 'd1', 10, x'0102', 0)");
    raw.exec("INSERT INTO relay_snapshots VALUES (" + v + ", 'd1', 3, x'010203', 0)");
    raw.exec("INSERT INTO relay_approvals VALUES (" + v + ", 'r1', 4, x'01', 0)");
    raw.exec("INSERT INTO relay_audits VALUES (" + v + ", 'a1', 5, x'01020304', 0)");
  }
  auto db = open_db(path, clock);
  RawDb raw(path);
  EXPECT_EQ(raw.integer("SELECT payload_len FROM relay_ops"), 5);
  EXPECT_EQ(raw.integer("SELECT payload_len FROM relay_checkpoints"), 2);
  // Old checkpoints carry no device sequence, so the upgrade gives them 0.
  EXPECT_EQ(raw.integer("SELECT device_seq FROM relay_checkpoints"), 0);
  EXPECT_EQ(raw.integer("SELECT payload_len FROM relay_snapshots"), 3);
  EXPECT_EQ(raw.integer("SELECT payload_len FROM relay_approvals"), 1);
  EXPECT_EQ(raw.integer("SELECT payload_len FROM relay_audits"), 4);
  auto total = db.stored_bytes(vault);
  ASSERT_TRUE(total);
  // The quota total counts the filled-in lengths over all five tables: 5 + 2 + 3 + 1 + 4 = 15.
  EXPECT_EQ(*total, 15u);

  // The old rows are legacy payloads: read back as stored.
  auto ops = db.read_ops(vault, keep_all());
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].payload, (Bytes{1, 2, 3, 4, 5}));
  auto vector = db.read_version_vector(vault);
  ASSERT_TRUE(vector);
  EXPECT_EQ(*vector, (SeqMap{{"d1", 1}}));

  // New writes work against the upgraded tables.
  const RelayCheckpoint cp{"d1", 11, bytes("new"), 9};
  ASSERT_TRUE(db.push_checkpoints(vault, {&cp, 1}));
  // Timestamp 11 selects the new checkpoint; the upgraded one has timestamp 10 and keeps its 0.
  EXPECT_EQ(raw.integer("SELECT device_seq FROM relay_checkpoints WHERE timestamp = 11"), 9);
}

TEST(RelayDbOpen, ReopeningACurrentDatabaseChangesNothing) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.file("relay.db");
  const auto vault = uuid(1);
  {
    auto db = open_db(path, clock);
    const RelayAudit audit{"a1", 3, bytes("entry")};
    ASSERT_TRUE(db.push_audits(vault, {&audit, 1}));
  }
  RawDb raw(path);
  // The stored CREATE statements, ordered by name so that the two lists can be compared element by
  // element.
  const auto schema_before = raw.blobs("SELECT sql FROM sqlite_master ORDER BY name");
  const auto rows_before = raw.blobs("SELECT payload FROM relay_audits");
  { auto db = open_db(path, clock); }
  { auto db = open_db(path, clock); }
  EXPECT_EQ(raw.blobs("SELECT sql FROM sqlite_master ORDER BY name"), schema_before);
  // Compares the blobs as stored, still sealed, so sealing them afresh under other bytes would
  // count as a change.
  EXPECT_EQ(raw.blobs("SELECT payload FROM relay_audits"), rows_before);
  EXPECT_EQ(raw.integer("SELECT payload_len FROM relay_audits"), 5);
}

// An hour is 3,600,000 ms, so 72 hours give 259,200,000. The largest count that fits in 64 bits is
// 5,124,095,576,030 hours; one more must yield the maximum, since wrapping round would turn a huge
// lifetime into a short one.
TEST(RelayDbOpen, TtlHoursBecomeMillisecondsSaturating) {
  const struct {
    std::uint64_t hours;
    std::uint64_t ms;
  } cases[] = {
      {0, 0},
      {72, 259200000},
      {std::numeric_limits<std::uint64_t>::max() / 3600000,
       std::numeric_limits<std::uint64_t>::max() / 3600000 * 3600000},
      {std::numeric_limits<std::uint64_t>::max() / 3600000 + 1, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    EXPECT_EQ(ttl_hours_to_ms(c.hours), c.ms);
  }
  auto db = RelayDb::open(":memory:", std::numeric_limits<std::uint64_t>::max(), 5);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->ttl_ms(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(db->max_buffer_bytes(), 5u);
}

TEST(RelayDbOpen, EnvelopeMethodsUseTheStoreKey) {
  auto db = RelayDb::open(":memory:", 1, 1);
  ASSERT_TRUE(db);
  auto sealed = db->encrypt_payload(uuid(1), RecordKind::Approvals, bytes("abc"));
  ASSERT_TRUE(sealed);
  // Three bytes of plaintext plus 44 of envelope. The quota of 1 byte given to open plays no part
  // in sealing.
  EXPECT_EQ(sealed->size(), 47u);
  auto opened = db->decrypt_payload(uuid(1), RecordKind::Approvals, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, bytes("abc"));
  // The record kind is bound into the envelope, so a payload sealed as an approval does not open
  // as an op even under the same vault and key.
  EXPECT_FALSE(db->decrypt_payload(uuid(1), RecordKind::Ops, *sealed));
  EXPECT_EQ(RelayDb::build_storage_aad(uuid(1), RecordKind::Checkpoints).size(), 52u);
}

}  // namespace
}  // namespace tarnwick::relay
