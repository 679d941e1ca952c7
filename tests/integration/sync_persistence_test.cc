// Store-and-forward restarts through the real binary: the database and its
// storage key file survive the process, payloads open again, registrations
// and quotas hold; start-up stops on a bad key file or database path; the
// purge at start-up applies the TTL.
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Vector = std::map<std::string, std::uint64_t>;

// The tests here each start on a TempDir and so on a database of their own. That is why they can
// all reuse this one vault id without seeing another test's records.
const std::string VAULT = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
// Only the purge test uses this second vault, to show that one start-up clears expired records
// beyond a single vault.
const std::string OTHER_VAULT = "0f1e2d3c-4b5a-4968-8776-000000000002";
const std::string TOO_LARGE = R"({"error":"vault buffer limit exceeded"})";

// A file that cannot be opened yields an empty string, not an error. Callers therefore check the
// size or compare with known content, and a missing -wal file simply adds nothing to a search.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces earlier content, and with empty `bytes` still creates a file of length 0. The parent
// directory must exist, because a failed open is not reported.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A payload whose bytes are easy to look for in the database file.
const std::string MARKER = "plain-marker-0123456789-plain-marker";

TEST(StoreRestart, DatabaseKeyRegistrationsPayloadsAndQuotaSurvive) {
  TempDir dir;
  const RelayProcess::Options options{.args = {"--p2p-port", "0", "--max-buffer", "20000"}, .workdir = dir.path()};
  const Batch batch{
      .ops = {op_json("d1", 1, "\"" + MARKER + "\""), op_json("d1", 2, bytes_json(5000, 200)),
              op_json("d2", 1, "[1,2,3]")},
      .checkpoints = {checkpoint_json("d1", 10, "[4]", 2)},
      .snapshots = {snapshot_json("d1", 10, "[5]")},
      .approvals = {approval_json("r", 1, "[6]")},
      .audits = {audit_json("a", 1, "[7]")},
  };
  const std::size_t stored_bytes = MARKER.size() + 5000 + 3 + 4;  // payload bytes, whatever the kind
  PullReply before;
  std::string key;
  {
    RelayProcess relay(options);
    VaultClient client{relay.port(), VAULT, "tok"};
    ASSERT_EQ(client.register_vault().body, R"({"registered":true})");
    ASSERT_EQ(client.push(batch).body, R"({"accepted":3})");
    before = client.pull_records();
    EXPECT_TRUE(relay.wait_for_log("INFO tarnwick_relay: TTL cleanup complete"));

    key = read_bytes(dir.path() + "/relay.db.storage_key");
    EXPECT_EQ(key.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/relay.db.storage_key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "key file readable by others";
    // Payloads are sealed at rest: the plaintext is nowhere in the files.
    const std::string files = read_bytes(dir.path() + "/relay.db") + read_bytes(dir.path() + "/relay.db-wal");
    EXPECT_THAT(files, Not(HasSubstr(MARKER)));
    EXPECT_THAT(files, HasSubstr("TWR1"));
  }  // killed
  ASSERT_EQ(before.ops.size(), 3u);

  RelayProcess relay(options);
  VaultClient client{relay.port(), VAULT, "tok"};
  EXPECT_EQ(read_bytes(dir.path() + "/relay.db.storage_key"), key);  // reused, not replaced
  EXPECT_TRUE(relay.wait_for_log("INFO tarnwick_relay: TTL cleanup complete"));
  PullReply after = client.pull_records();
  EXPECT_EQ(after.ops, before.ops);
  EXPECT_EQ(after.ops.front().payload, std::vector<std::uint8_t>(MARKER.begin(), MARKER.end()));
  EXPECT_EQ(after.checkpoints, before.checkpoints);
  EXPECT_EQ(after.snapshots, before.snapshots);
  EXPECT_EQ(after.approvals, before.approvals);
  EXPECT_EQ(after.audits, before.audits);
  EXPECT_EQ(after.version_vector, (Vector{{"d1", 2}, {"d2", 1}}));

  EXPECT_EQ(client.register_vault().body, R"({"registered":false})");
  EXPECT_EQ((VaultClient{relay.port(), VAULT, "other"}.register_vault().status), 401);
  EXPECT_EQ(client.push(batch).status, 200);  // the same records: stored_bytes * 2 still fits 20000
  // The vault's stored total came back with the database.
  EXPECT_EQ(client.push(Batch{.ops = {op_json("d3", 1, bytes_json(20000 - stored_bytes + 1))}}).body, TOO_LARGE);
  EXPECT_EQ(client.push(Batch{.ops = {op_json("d3", 1, bytes_json(20000 - stored_bytes))}}).body, R"({"accepted":1})");
}

TEST(StoreRestart, KeyFileIsNamedAfterTheDatabaseFile) {
  TempDir dir;
  // Made beforehand because the relay does not start on a database path whose directory is
  // missing.
  fs::create_directory(dir.path() + "/data");
  {
    RelayProcess relay({.args = {"--p2p-port", "0", "--db", "data/vaults.sqlite"}, .workdir = dir.path()});
    VaultClient client{relay.port(), VAULT, "tok"};
    ASSERT_EQ(client.register_vault().status, 200);
    ASSERT_EQ(client.push(Batch{.ops = {op_json("d", 1, "[9]")}}).status, 200);
  }
  EXPECT_EQ(read_bytes(dir.path() + "/data/vaults.sqlite.storage_key").size(), 32u);
  EXPECT_TRUE(fs::exists(dir.path() + "/data/vaults.sqlite"));
  // Neither default name may appear; one of them would mean that --db moved only the database or
  // only the key file.
  EXPECT_FALSE(fs::exists(dir.path() + "/relay.db"));
  EXPECT_FALSE(fs::exists(dir.path() + "/relay.db.storage_key"));

  // The first start used a relative path and this one names the same file absolutely. Reading the
  // payload back shows that both lead to the same database and the same key.
  RelayProcess relay({.args = {"--p2p-port", "0", "--db", dir.path() + "/data/vaults.sqlite"}, .workdir = dir.path()});
  EXPECT_THAT((VaultClient{relay.port(), VAULT, "tok"}.pull_records().ops), ElementsAre(rec("d", 1, {9})));
}

TEST(StoreRestart, KeyFileOfTheWrongLengthStopsStartUp) {
  const struct {
    std::string db;        // --db value
    std::string key_file;  // relative to the working directory
    std::size_t length;
    bool named = false;  // given as --storage-key
  } cases[] = {
      {"relay.db", "relay.db.storage_key", 31},   {"relay.db", "relay.db.storage_key", 33},
      {"relay.db", "relay.db.storage_key", 0},    {"sub/x.db", "sub/x.db.storage_key", 64},
      {"relay.db", "keys/cluster.key", 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_file + " of " + std::to_string(c.length));
    TempDir dir;
    fs::create_directories(fs::path(dir.path() + "/" + c.key_file).parent_path());
    write_bytes(dir.path() + "/" + c.key_file, std::string(c.length, 'k'));
    std::vector<std::string> args{"--p2p-port", "0", "--db", c.db};
    if (c.named) args.insert(args.end(), {"--storage-key", c.key_file});
    RelayProcess relay({.args = args, .wait_healthy = false, .workdir = dir.path()});
    EXPECT_EQ(relay.wait_exit(), 1);
    const std::string out = relay.stdout_text();
    auto errors = lines_with(out, " ERROR tarnwick_relay: failed to open database '" + c.db + "': ");
    ASSERT_EQ(errors.size(), 1u) << out;
    EXPECT_THAT(errors[0], HasSubstr(fmt::format("invalid relay storage key length in '{}': expected 32, got {}",
                                                 c.key_file, c.length)));
    EXPECT_THAT(out, Not(HasSubstr("listening on")));
    EXPECT_EQ(read_bytes(dir.path() + "/" + c.key_file), std::string(c.length, 'k'));  // left as it was
  }
}

// --storage-key names the key file in place of "<db>.storage_key": created
// there on first start (owner-only), read again on the next, and the one
// that opens the payloads (without it, the default file is a new key that
// cannot open them).
TEST(StoreRestart, StorageKeyOptionNamesTheKeyFile) {
  TempDir dir;
  fs::create_directory(dir.path() + "/keys");
  const RelayProcess::Options named{.args = {"--p2p-port", "0", "--storage-key", "keys/cluster.key"},
                                    .workdir = dir.path()};
  std::string key;
  {
    RelayProcess relay(named);
    VaultClient client{relay.port(), VAULT, "tok"};
    ASSERT_EQ(client.register_vault().status, 200);
    ASSERT_EQ(client.push(Batch{.ops = {op_json("d", 1, "[9]")}}).status, 200);
    key = read_bytes(dir.path() + "/keys/cluster.key");
    EXPECT_EQ(key.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/keys/cluster.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "key file readable by others";
    EXPECT_FALSE(fs::exists(dir.path() + "/relay.db.storage_key"));
  }
  {
    RelayProcess relay(named);
    EXPECT_THAT((VaultClient{relay.port(), VAULT, "tok"}.pull_records().ops), ElementsAre(rec("d", 1, {9})));
    EXPECT_EQ(read_bytes(dir.path() + "/keys/cluster.key"), key);
  }
  RelayProcess relay({.args = {"--p2p-port", "0"}, .workdir = dir.path()});
  EXPECT_EQ((VaultClient{relay.port(), VAULT, "tok"}.pull().status), 500);
  EXPECT_NE(read_bytes(dir.path() + "/relay.db.storage_key"), key);
}

// The line names what is wrong with the directory (a state directory that
// only the service manager creates, when started by hand).
TEST(StoreRestart, DatabaseInAMissingDirectoryStopsStartUp) {
  TempDir dir;
  write_bytes(dir.path() + "/file", "x");
  const struct {
    std::string db;
    std::string problem;
  } cases[] = {
      {dir.path() + "/missing/relay.db", "the directory '" + dir.path() + "/missing' does not exist"},
      {"missing/relay.db", "the directory 'missing' does not exist"},
      {"file/relay.db", "'file' is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    RelayProcess relay({.args = {"--p2p-port", "0", "--db", c.db}, .wait_healthy = false, .workdir = dir.path()});
    EXPECT_EQ(relay.wait_exit(), 1);
    const std::string out = relay.stdout_text();
    auto errors = lines_with(out, " ERROR tarnwick_relay: failed to open database '" + c.db + "': ");
    ASSERT_EQ(errors.size(), 1u) << out;
    EXPECT_THAT(errors[0], HasSubstr("Db(\"unable to open database file (" + c.problem + ")\")"));
    EXPECT_THAT(out, Not(HasSubstr("listening on")));
    EXPECT_FALSE(fs::exists(dir.path() + "/missing"));
  }
}

// The process's umask while a relay starts from the test (its child inherits it).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

// Every file in `dir`, with its permission bits.
std::map<std::string, unsigned> file_modes(const std::string& dir) {
  std::map<std::string, unsigned> modes;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) modes[entry.path().filename()] = st.st_mode & 07777;
  }
  return modes;
}

// The database holds every vault's token hash: it and everything beside it
// (write-ahead log, shared-memory index, key file) are the owner's alone,
// whatever umask the relay was started with.
TEST(StoreFiles, CreatedOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {0022, 0002, 0000}) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    TempDir dir;
    fs::create_directory(dir.path() + "/data");
    std::optional<RelayProcess> relay;
    {
      ScopedUmask umask(mask);
      relay.emplace(RelayProcess::Options{.args = {"--p2p-port", "0", "--db", "data/relay.db"}, .workdir = dir.path()});
    }
    VaultClient client{relay->port(), VAULT, "tok"};
    ASSERT_EQ(client.register_vault().status, 200);
    ASSERT_EQ(client.push(Batch{.ops = {op_json("d", 1, "[1]")}}).status, 200);
    const auto modes = file_modes(dir.path() + "/data");
    for (const char* name : {"relay.db", "relay.db-wal", "relay.db-shm", "relay.db.storage_key"}) {
      EXPECT_TRUE(modes.contains(name)) << name;
    }
    for (const auto& [name, mode] : modes) EXPECT_EQ(mode, 0600u) << name;
  }
}

// A database file that already exists keeps the mode it was given, and its
// companions get the same; the relay says once that others can read it.
TEST(StoreFiles, AnExistingDatabaseKeepsItsMode) {
  TempDir dir;
  const std::string db = dir.path() + "/relay.db";
  write_bytes(db, "");  // an empty file is an empty database
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  RelayProcess relay({.args = {"--p2p-port", "0", "--db", db}, .workdir = dir.path()});
  ASSERT_EQ((VaultClient{relay.port(), VAULT, "tok"}.register_vault().status), 200);
  const auto modes = file_modes(dir.path());
  EXPECT_EQ(modes.at("relay.db"), 0640u);
  EXPECT_EQ(modes.at("relay.db-wal"), 0640u);
  EXPECT_EQ(modes.at("relay.db-shm"), 0640u);
  EXPECT_EQ(modes.at("relay.db.storage_key"), 0600u);
  EXPECT_EQ(lines_with(relay.stdout_text(),
                       fmt::format(" WARN tarnwick_relay: database file '{}' is open to group or others (mode 0640), "
                                   "and so are its -wal and -shm files: chmod 600 them unless that is deliberate",
                                   db))
                .size(),
            1u)
      << relay.stdout_text();
}

TEST(StoreRestart, ANewKeyLeavesOldPayloadsUnreadableButTheVaultUsable) {
  TempDir dir;
  const RelayProcess::Options options{.args = {"--p2p-port", "0"}, .workdir = dir.path()};
  {
    RelayProcess relay(options);
    VaultClient client{relay.port(), VAULT, "tok"};
    ASSERT_EQ(client.register_vault().status, 200);
    ASSERT_EQ(client.push(Batch{.ops = {op_json("d", 1, "[1]"), op_json("d", 2, "[2]")}}).status, 200);
  }
  fs::remove(dir.path() + "/relay.db.storage_key");
  RelayProcess relay(options);
  EXPECT_EQ(read_bytes(dir.path() + "/relay.db.storage_key").size(), 32u);
  VaultClient client{relay.port(), VAULT, "tok"};
  EXPECT_EQ(client.register_vault().body, R"({"registered":false})");  // token hashes are not sealed

  HttpReply broken = client.pull();
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, R"({"error":"internal error"})");  // the cause stays in the log
  EXPECT_EQ(
      lines_with(relay.stdout_text(), " ERROR tarnwick_relay: internal error: relay at-rest decrypt failed: ").size(),
      1u);
  // Rows the since map declines are never opened.
  PullReply skipped = client.pull_records("since=" + url_encode(R"({"d":2})"));
  EXPECT_THAT(skipped.ops, IsEmpty());
  EXPECT_EQ(skipped.version_vector, (Vector{{"d", 2}}));
  ASSERT_EQ(client.push(Batch{.ops = {op_json("d", 3, "[3]")}}).body, R"({"accepted":1})");
  EXPECT_THAT(client.pull_records("since=" + url_encode(R"({"d":2})")).ops, ElementsAre(rec("d", 3, {3})));
}

TEST(StoreRestart, ZeroTtlPurgesAtStartUpKeepingCheckpointsAndNewestSnapshots) {
  TempDir dir;
  {
    RelayProcess relay({.args = {"--p2p-port", "0"}, .workdir = dir.path()});
    VaultClient client{relay.port(), VAULT, "tok"};
    ASSERT_EQ(client.register_vault().status, 200);
    ASSERT_EQ(client
                  .push(Batch{.ops = {op_json("d", 1, bytes_json(100)), op_json("d", 2, bytes_json(100))},
                              .checkpoints = {checkpoint_json("d", 1, bytes_json(10), 5)},
                              .snapshots = {snapshot_json("d", 10, bytes_json(50, 1)),
                                            snapshot_json("d", 20, bytes_json(20, 2)),
                                            snapshot_json("e", 5, bytes_json(30, 3))},
                              .approvals = {approval_json("r", 1, bytes_json(40))},
                              .audits = {audit_json("a", 1, bytes_json(60))}})
                  .status,
              200);
    VaultClient other{relay.port(), OTHER_VAULT, "tok"};
    ASSERT_EQ(other.register_vault().status, 200);
    ASSERT_EQ(other.push(Batch{.ops = {op_json("x", 1, "[1]")}}).status, 200);
  }
  // Everything above was received before this start: with a TTL of 0 hours it
  // is all expired.
  RelayProcess relay({.args = {"--p2p-port", "0", "--ttl-hours", "0", "--max-buffer", "100"}, .workdir = dir.path()});
  // The clean-up task's first round runs at start-up too; later pushes must
  // not race it.
  ASSERT_TRUE(relay.wait_for_log("INFO tarnwick_relay: TTL cleanup complete"));
  VaultClient client{relay.port(), VAULT, "tok"};
  PullReply r = client.pull_records();
  EXPECT_THAT(r.ops, IsEmpty());
  EXPECT_THAT(r.approvals, IsEmpty());
  EXPECT_THAT(r.audits, IsEmpty());
  EXPECT_THAT(r.checkpoints, ElementsAre(rec("d", 1, filled(10), 5)));
  EXPECT_THAT(r.snapshots, ElementsAre(rec("d", 20, filled(20, 2)), rec("e", 5, filled(30, 3))));
  EXPECT_EQ(r.version_vector, (Vector{{"d", 5}}));  // the checkpoint still counts
  // Registrations are never purged.
  EXPECT_EQ(client.register_vault().body, R"({"registered":false})");
  EXPECT_EQ((VaultClient{relay.port(), OTHER_VAULT, "tok"}.pull_records().ops), std::vector<Record>{});

  // What stays is 10 + 20 + 30 bytes; the superseded 50-byte snapshot went
  // too, so 40 more bytes fit the limit of 100 exactly.
  EXPECT_EQ(client.push(Batch{.ops = {op_json("d", 3, bytes_json(41))}}).body, TOO_LARGE);
  EXPECT_EQ(client.push(Batch{.ops = {op_json("d", 3, bytes_json(40))}}).body, R"({"accepted":1})");
  EXPECT_THAT(client.pull_records().ops, ElementsAre(rec("d", 3, filled(40))));
}

// All relays stay up at the same time here, so a total or record kept only in one process's memory
// would show as a wrong answer from another.
TEST(SharedDatabase, TwoProcessesSeeEachOthersWritesAndQuota) {
  TempDir dir;
  const std::vector<std::string> args{"--p2p-port", "0", "--max-buffer", "100"};
  RelayProcess first({.args = args, .workdir = dir.path()});
  VaultClient a{first.port(), VAULT, "tok"};
  ASSERT_EQ(a.register_vault().body, R"({"registered":true})");
  ASSERT_EQ(a.push(Batch{.ops = {op_json("d", 1, bytes_json(60))}}).body, R"({"accepted":1})");

  // A second process on the same database file and key file.
  TempDir other_dir;
  std::vector<std::string> second_args = args;
  // Only --db points to the first relay's directory; the working directory is a different one. The
  // key file has to be found beside the database.
  second_args.insert(second_args.end(), {"--db", dir.path() + "/relay.db"});
  RelayProcess second({.args = second_args, .workdir = other_dir.path()});
  VaultClient b{second.port(), VAULT, "tok"};
  EXPECT_EQ(b.register_vault().body, R"({"registered":false})");
  EXPECT_EQ((VaultClient{second.port(), VAULT, "other"}.register_vault().status), 401);
  // The payload was sealed by the first process, so reading it here shows that both use the same
  // key.
  EXPECT_THAT(b.pull_records().ops, ElementsAre(rec("d", 1, filled(60))));
  EXPECT_FALSE(fs::exists(other_dir.path() + "/relay.db.storage_key"));

  // Each process counts what the other wrote.
  EXPECT_EQ(b.push(Batch{.ops = {op_json("d", 2, bytes_json(41))}}).body, TOO_LARGE);
  // 60 + 30 = 90 fits, while 60 + 41 = 101 was refused just before. The 60 bytes came in through
  // the other process.
  EXPECT_EQ(b.push(Batch{.ops = {op_json("d", 2, bytes_json(30))}}).body, R"({"accepted":1})");
  EXPECT_EQ(a.push(Batch{.audits = {audit_json("x", 1, bytes_json(11))}}).body, TOO_LARGE);
  // 90 + 10 fills the limit of 100 exactly, and 11 was one too many. The reply says 0 because
  // audits are not counted as accepted operations.
  EXPECT_EQ(a.push(Batch{.audits = {audit_json("x", 1, bytes_json(10))}}).body, R"({"accepted":0})");
  EXPECT_EQ(b.push(Batch{.ops = {op_json("d", 3, "[1]")}}).body, TOO_LARGE);
  EXPECT_EQ(a.pull_records().ops.size(), 2u);

  // A third process that purges everything at start-up frees the vault for
  // the first one too.
  TempDir third_dir;
  // Takes over --db and the limit from the second relay and adds a TTL of 0, so everything stored
  // so far counts as expired.
  std::vector<std::string> third_args = second_args;
  third_args.insert(third_args.end(), {"--ttl-hours", "0"});
  RelayProcess third({.args = third_args, .workdir = third_dir.path()});
  // The purge belongs to another process, so its log line is what tells the test that the first
  // relay may be asked.
  ASSERT_TRUE(third.wait_for_log("TTL cleanup complete"));
  EXPECT_THAT(a.pull_records().ops, IsEmpty());
  // 100 bytes fit only if the purge gave back both the 90 bytes of operations and the 10 of the
  // audit.
  EXPECT_EQ(a.push(Batch{.ops = {op_json("d", 4, bytes_json(100))}}).body, R"({"accepted":1})");
  EXPECT_EQ(b.push(Batch{.ops = {op_json("d", 5, "[1]")}}).body, TOO_LARGE);
}

}  // namespace
}  // namespace tarnwick::testing
