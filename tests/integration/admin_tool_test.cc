// The operator's tool through its real binary, beside real relays: vault
// listing and erasure, purge, backup under load, verification, and its
// refusals of bad input. The PostgreSQL cases (Postgres*) run with the run's
// server: migration (interrupted with kill -9 and resumed) and erasure on a
// cluster's store.
#include "tests/integration/admin_process.h"
#include "tests/integration/child_process.h"
#include "tests/integration/postgres_database.h"
#include "tests/integration/push_load.h"
#include "tests/integration/redis_server.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string VAULT_A = "0f1e2d3c-4b5a-4968-8776-00000000000a";
const std::string VAULT_B = "0f1e2d3c-4b5a-4968-8776-00000000000b";
const std::string VAULT_C = "0f1e2d3c-4b5a-4968-8776-00000000000c";

// What `vault list --json` says of one vault.
struct Listed {
  // The order is that of the `kind` list in `listed`. An initialiser such as {2, 1, 1, 1, 1}
  // depends on it, so change the two together.
  std::vector<std::uint64_t> rows;  // ops, checkpoints, snapshots, approvals, audits
  std::uint64_t stored_bytes = 0;
  // Unset when the listing has no such member. The tests on an SQLite file expect it unset; those
  // on PostgreSQL expect a number equal to the stored bytes.
  std::optional<std::int64_t> totals_row;
  bool registered = false;
  // Compares all four fields, so one EXPECT_EQ on a map of these checks row counts, bytes, totals
  // and registration of every vault at once, and also that no vault is extra or absent.
  friend bool operator==(const Listed&, const Listed&) = default;
};

std::map<std::string, Listed> listed(const std::string& json) {
  simdjson::dom::parser parser;
  // The conversion from simdjson's result throws on malformed JSON, as do those of the counts
  // below when a field is absent or of another type. A changed output format therefore ends the
  // test with an exception instead of reading as zeros. The elements point into `parser`, which
  // must outlive them; what is kept is copied out.
  simdjson::dom::element root = parser.parse(json);
  std::map<std::string, Listed> out;
  for (simdjson::dom::element v : root["vaults"].get_array()) {
    Listed l;
    for (const char* kind : {"ops", "checkpoints", "snapshots", "approvals", "audits"}) {
      l.rows.push_back(v["rows"][kind].get_uint64());
    }
    l.stored_bytes = v["stored_bytes"].get_uint64();
    l.registered = !v["registered_at"].is_null();
    // Here alone a missing member is accepted, and leaves the optional unset. A member that is
    // present must be an integer: a JSON null would pass this check and make get_int64 fail.
    if (auto t = v["totals_row"]; t.error() == simdjson::SUCCESS) l.totals_row = t.get_int64();
    out[std::string(v["vault_id"].get_string().value())] = l;
  }
  return out;
}

std::map<std::string, Listed> list_vaults(const std::string& db) {
  const AdminRun run = run_admin({"vault", "list", "--db", db, "--json"});
  // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure the
  // output is parsed all the same, so an exception from the parser may follow the recorded stderr.
  EXPECT_EQ(run.status, 0) << run.err;
  return listed(run.out);
}

// A file that cannot be opened gives an empty string, not an error, so callers must be sure in
// another way that the file was there.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One of each kind, and a second op: 3 + 4 + 1 + 2 + 3 + 5 = 18 payload bytes.
const Batch EVERY_KIND{
    .ops = {op_json("d1", 1, "[1,2,3]"), op_json("d2", 1, "[1,2,3,4]")},
    .checkpoints = {checkpoint_json("d1", 10, "[4]", 1)},
    .snapshots = {snapshot_json("d1", 10, "[5,5]")},
    .approvals = {approval_json("r", 1, "[6,6,6]")},
    .audits = {audit_json("a", 1, "[7,7,7,7,7]")},
};
// The result of pushing EVERY_KIND once to an empty vault: two ops and one of each other kind,
// with `totals_row` left unset as on SQLite. The PostgreSQL test copies this and sets the total.
const Listed EVERY_KIND_LISTED{.rows = {2, 1, 1, 1, 1}, .stored_bytes = 18, .registered = true};

// Registers each vault and gives it the same 18 bytes. The token is always "token-" followed by
// the vault id, which is how the tests and `pulls` can make the right client again from the id
// alone. A failed ASSERT leaves this function, not the test that called it.
void fill(unsigned short port, const std::vector<std::string>& vaults) {
  for (const std::string& vault : vaults) {
    const VaultClient client{port, vault, "token-" + vault};
    ASSERT_EQ(client.register_vault().status, 200);
    ASSERT_EQ(client.push(EVERY_KIND).status, 200);
  }
}

TEST(AdminTool, VaultDeleteBesideAServingRelayErasesOneVaultAndLeavesTheOthers) {
  TempDir dir;
  const std::string db = dir.path() + "/relay.db";
  // The quota of 1000 bytes is small so that the end of the test can reach it exactly: 18 bytes
  // are in use after `fill`.
  RelayProcess relay({.args = {"--db", db, "--p2p-port", "0", "--max-buffer", "1000"}});
  fill(relay.port(), {VAULT_A, VAULT_B, VAULT_C});
  const VaultClient b{relay.port(), VAULT_B, "token-" + VAULT_B};
  // Kept from before the erasure, to compare byte for byte with B's answer after it.
  const std::string b_pull = b.pull().body;
  ASSERT_EQ((VaultClient{relay.port(), VAULT_A, "token-" + VAULT_A}.push(Batch{}).status), 200);  // A's token seen
  const auto before = list_vaults(db);
  ASSERT_EQ(before.size(), 3u);
  for (const auto& [id, l] : before) EXPECT_EQ(l, EVERY_KIND_LISTED) << id;

  const AdminRun erased = run_admin({"vault", "delete", VAULT_A, "--db", db, "--json"});
  ASSERT_EQ(erased.status, 0) << erased.err;
  // The counts are those of EVERY_KIND. `totals_row` is false because this store had none to
  // delete, as the listing above showed. In the format string each doubled brace prints as one.
  EXPECT_EQ(erased.out, fmt::format(R"({{"vault_id":"{}","deleted":{{"rows":{{"ops":2,"checkpoints":1,"snapshots":1,)"
                                    R"("approvals":1,"audits":1}},"registration":true,"totals_row":false}}}})"
                                    "\n",
                                    VAULT_A));
  // The relay had seen A's token, and nothing has told its writer yet: a pull is refused all the same.
  EXPECT_EQ((VaultClient{relay.port(), VAULT_A, "token-" + VAULT_A}.pull().status), 401);
  auto after = list_vaults(db);
  EXPECT_FALSE(after.contains(VAULT_A));
  // Does nothing if A is gone. If A is still listed, the line above has reported it, and removing
  // it here lets the next comparison speak of B and C alone.
  after.erase(VAULT_A);
  EXPECT_EQ(after, (std::map<std::string, Listed>{{VAULT_B, EVERY_KIND_LISTED}, {VAULT_C, EVERY_KIND_LISTED}}));
  // The others answer as before, their quota as full as it was: 1000 - 18 more bytes fit, one more does not.
  EXPECT_EQ(b.pull().body, b_pull);
  // 18 + 983 = 1001 is over the limit of 1000, while 18 + 982 = 1000 just fits. The second push
  // uses the same device and sequence number, so it also shows that the refused one took up no
  // quota.
  EXPECT_EQ(b.push(Batch{.ops = {op_json("d3", 1, bytes_json(983))}}).status, 413);
  EXPECT_EQ(b.push(Batch{.ops = {op_json("d3", 1, bytes_json(982))}}).status, 200);
  // The relay had seen A's token: its push is refused all the same, and stores nothing.
  EXPECT_EQ((VaultClient{relay.port(), VAULT_A, "token-" + VAULT_A}.push(EVERY_KIND).status), 401);
  EXPECT_FALSE(list_vaults(db).contains(VAULT_A));
  // The erased vault's id is free: another token registers it anew.
  EXPECT_EQ((VaultClient{relay.port(), VAULT_A, "another-token"}.register_vault().body), R"({"registered":true})");
}

TEST(AdminTool, PurgeNowKeepsCheckpointsAndEachDevicesNewestSnapshot) {
  TempDir dir;
  const std::string db = dir.path() + "/relay.db";
  {
    RelayProcess relay({.args = {"--db", db, "--p2p-port", "0"}});
    fill(relay.port(), {VAULT_A});
    // A second snapshot of d1, at 11 after the one at 10 from `fill`, so that the purge has an
    // older one to remove and a newer one to keep.
    ASSERT_EQ(VaultClient(relay.port(), VAULT_A, "token-" + VAULT_A)
                  .push(Batch{.snapshots = {snapshot_json("d1", 11, "[1]")}})
                  .status,
              200);
  }
  // With a limit of zero hours, the rows pushed a moment ago are already old enough to go, so the
  // test needs no waiting and no changed clock.
  const AdminRun purged = run_admin({"purge", "--db", db, "--ttl-hours", "0", "--json"});
  ASSERT_EQ(purged.status, 0) << purged.err;
  EXPECT_EQ(purged.out, R"({"ttl_hours":0,"removed":{"ops":2,"checkpoints":0,"snapshots":1,"approvals":1,"audits":1}})"
                        "\n");
  // Two bytes remain of the 19 stored: the checkpoint's [4] and the newer snapshot's [1]. The
  // registration is untouched by a purge.
  const Listed kept{.rows = {0, 1, 1, 0, 0}, .stored_bytes = 2, .registered = true};
  EXPECT_EQ(list_vaults(db)[VAULT_A], kept);
}

TEST(AdminTool, BadInputIsOneErrorLineExitOneAndChangesNothing) {
  TempDir dir;
  const std::string db = dir.path() + "/relay.db";
  const std::string key = db + ".storage_key";
  {
    RelayProcess relay({.args = {"--db", db, "--p2p-port", "0"}});
    fill(relay.port(), {VAULT_A});
    // Stopped in order, so that the WAL is in the file: the bytes below are the store's.
    ::kill(relay.pid(), SIGTERM);
    ASSERT_EQ(relay.wait_exit(), 0);
  }
  // A leftover WAL would mean that part of the store lies outside the main file, and comparing
  // that file's bytes would then prove little.
  ASSERT_FALSE(std::filesystem::exists(db + "-wal"));
  const std::string wrong_key = dir.path() + "/wrong.key";
  // As long as a real key (32 bytes) but with other content, so that the refusal comes from trying
  // to open the payloads and not from the key's length.
  std::ofstream(wrong_key, std::ios::binary) << std::string(32, 'k');
  const std::string not_a_store = dir.path() + "/notes.txt";
  std::ofstream(not_a_store) << "not a database";
  const std::string existing = dir.path() + "/existing.db";
  std::ofstream(existing) << "x";
  // Read once, after the relay has exited, and compared again after every case. A case that
  // altered the file would make the later ones fail too.
  const std::string db_bytes = file_bytes(db);

  struct Case {
    std::vector<std::string> args;
    // Text that the error line must contain. The value "missing" is a marker: for it the wording
    // is not checked, but the status, the single line and its "error: " prefix still are.
    std::string says;
  };
  const Case cases[] = {
      {{"vault", "list", "--db", dir.path() + "/missing.db"}, "no such file"},
      {{"vault", "stats", "--db", not_a_store}, "is not a relay database"},  // SQLite refuses the file too
      {{"vault", "delete", VAULT_B, "--db", db}, "no vault " + VAULT_B},
      {{"vault", "delete", "not-a-uuid", "--db", db}, "is not a vault id"},
      {{"verify", "--db", db, "--storage-key", wrong_key}, "does not open the payloads"},
      {{"verify", "--db", db, "--storage-key", dir.path() + "/missing.key"}, "read relay storage key"},
      {{"reseal", "--db", db, "--storage-key", wrong_key, "--previous-storage-key", wrong_key + "2"}, "missing"},
      {{"backup", "--db", db, "--out", existing}, "exists already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const AdminRun run = run_admin(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const auto lines = text_lines(run.err);
    // ASSERT, because `lines[0]` is read next; a run that printed nothing must end the test here.
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_THAT(lines[0], StartsWith("error: "));
    if (c.says != "missing") EXPECT_THAT(lines[0], HasSubstr(c.says));
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not the bytes of
    // two databases.
    EXPECT_TRUE(file_bytes(db) == db_bytes) << "the database changed";
  }
  // SQLite creates a missing file when it opens one in its default mode; the listing above must
  // not have left an empty store behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing.db"));
  // A refused command line: status 2, as the server's.
  EXPECT_EQ(run_admin({"vault", "list"}).status, 2);
  // Lacks --storage-key, as the line above lacks --db. Status 2 is for a command line that cannot
  // be run, status 1 for one that ran and was refused. Asking for help succeeds even without the
  // id and --db.
  EXPECT_EQ(run_admin({"verify", "--db", db}).status, 2);
  EXPECT_EQ(run_admin({"vault", "delete", "--help"}).status, 0);
}

// 16 devices push while the backup is taken; the copy holds every push
// acknowledged before it began, opens whole, and a relay serves it.
TEST(AdminTool, BackupUnderPushLoadVerifiesAndServesEveryEarlierAcknowledgedPush) {
  TempDir dir;
  const std::string db = dir.path() + "/relay.db";
  const std::string key = db + ".storage_key";
  // All the load comes from one address and must never be refused for its volume, so the
  // per-address limit is off and the quota is far above what the pushers send.
  RelayProcess relay(
      {.args = {"--db", db, "--p2p-port", "0", "--max-buffer", "100000000", "--push-bytes-per-ip", "off"}});
  std::vector<std::string> vaults;
  std::vector<LoadPusher> pushers;
  for (int i = 0; i < 16; ++i) {
    // One vault for every four devices: i = 0, 4, 8 and 12 register one, and the three after each
    // share it. That makes the 4 vaults which the verification reports below.
    if (i % 4 == 0) {
      vaults.push_back(fmt::format("0f1e2d3c-4b5a-4968-8776-1000000000{:02}", i));
      ASSERT_EQ((VaultClient{relay.port(), vaults.back(), "load-token"}.register_vault().status), 200);
    }
    pushers.push_back({.index = i, .vault = vaults.back(), .device = fmt::format("dev{}", i), .token = "load-token"});
  }
  // Runs all pushers for `how_long`, then `meanwhile` on this thread while they go on pushing,
  // then stops and joins them. After it returns, no thread touches `pushers`, so their `acked` and
  // `faults` can be read without a lock. The threads hold references to the vector's elements, so
  // it must not grow during a call.
  auto push_for = [&](std::chrono::milliseconds how_long, const std::function<void()>& meanwhile) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (LoadPusher& p : pushers) threads.emplace_back([&p, &relay, &stop] { p.push_until_gone(relay.port(), stop); });
    std::this_thread::sleep_for(how_long);
    meanwhile();
    stop = true;
    for (auto& t : threads) t.join();
  };
  push_for(std::chrono::milliseconds(500), [] {});
  std::vector<std::vector<std::uint64_t>> acked_before;
  for (const LoadPusher& p : pushers) {
    // The text after << is evaluated only when the check fails, so `front()` is not called on an
    // empty vector.
    ASSERT_TRUE(p.faults.empty()) << p.faults.front();
    ASSERT_FALSE(p.acked.empty());
    // A copy, because the second round goes on with the same pushers.
    acked_before.push_back(p.acked);
  }
  const std::string backup = dir.path() + "/backup.db";
  AdminRun taken;
  // The backup starts 200 ms into a second round, with the pushers still writing, and ends before
  // they are told to stop.
  push_for(std::chrono::milliseconds(200), [&] { taken = run_admin({"backup", "--db", db, "--out", backup}); });
  ASSERT_EQ(taken.status, 0) << taken.err;
  EXPECT_THAT(taken.out, HasSubstr("the storage key is not in it"));
  // The raw key must not occur anywhere in the copy. If the key file could not be read, the search
  // would be for an empty string, which is found at 0, so the check would fail and not pass by
  // accident.
  EXPECT_EQ(file_bytes(backup).find(file_bytes(key)), std::string::npos);

  const AdminRun verified = run_admin({"verify", "--db", backup, "--storage-key", key, "--json"});
  ASSERT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, StartsWith(R"({"ok":true,"vaults":4,)"));

  RelayProcess restored({.args = {"--db", backup, "--storage-key", key, "--p2p-port", "0"}});
  // Back to the acknowledgements of the first round. A push acknowledged in the second may have
  // come after the point the copy reflects, so its absence there is no error.
  for (std::size_t i = 0; i < pushers.size(); ++i) pushers[i].acked = acked_before[i];
  expect_all_acknowledged(restored.port(), vaults, pushers);
}

// ---- PostgreSQL

std::optional<std::string> server_or_skip() { return test_postgres_uri(); }

// The bodies are kept as text, so comparing two of these maps checks the answers byte for byte,
// including the order of rows.
std::map<std::string, std::string> pulls(unsigned short port, const std::vector<std::string>& vaults) {
  std::map<std::string, std::string> out;
  for (const std::string& vault : vaults) {
    const HttpReply reply = VaultClient{port, vault, "token-" + vault}.pull();
    EXPECT_EQ(reply.status, 200) << vault;
    out[vault] = reply.body;
  }
  return out;
}

// 10,000 rows over 50 vaults; the copy is killed half-way and run again; a
// relay on PostgreSQL then answers every pull as the SQLite relay did.
TEST(PostgresAdmin, MigrateKilledAndResumedServesEveryPullByteForByte) {
  const auto server = server_or_skip();
  // Without a server the test fails here; it is not skipped. The check also guards `*server` on
  // the next line.
  ASSERT_TRUE(server) << "needs TARNWICK_TEST_POSTGRES";
  PostgresDatabase target(*server);
  TempDir dir;
  const std::string db = dir.path() + "/relay.db";
  const std::string key = db + ".storage_key";
  std::vector<std::string> vaults;
  std::map<std::string, std::string> before;
  {
    // Fifty registrations and all pushes come from one address, so both per-address limits are
    // off.
    RelayProcess relay(
        {.args = {"--db", db, "--p2p-port", "0", "--push-bytes-per-ip", "off", "--registrations-per-ip", "off"}});
    for (int v = 0; v < 50; ++v) {
      // Two digits with a leading zero keep the last group of the id at twelve characters.
      vaults.push_back(fmt::format("0f1e2d3c-4b5a-4968-8776-2000000000{:02}", v));
      const VaultClient client{relay.port(), vaults.back(), "token-" + vaults.back()};
      ASSERT_EQ(client.register_vault().status, 200);
      Batch batch;  // 200 rows: 180 ops of two devices and 5 of each other kind
      // Even i goes to d2 and odd i to d1, 90 ops each, with lengths from 1 to 40 bytes. With the
      // 20 rows added below, a vault has 200 rows: 50 vaults make 10,000 rows, of which 9,000 are
      // ops.
      for (int i = 0; i < 180; ++i) batch.ops.push_back(op_json(i % 2 ? "d1" : "d2", 1 + i, bytes_json(1 + i % 40, v)));
      for (int i = 0; i < 5; ++i) {
        batch.checkpoints.push_back(checkpoint_json("d1", 100 + i, bytes_json(3, i), 10 + i));
        batch.snapshots.push_back(snapshot_json(fmt::format("d{}", i), 7, bytes_json(4, i)));
        batch.approvals.push_back(approval_json(fmt::format("r{}", i), 5, bytes_json(5, i)));
        batch.audits.push_back(audit_json(fmt::format("a{}", i), 9 - i, bytes_json(6, i)));
      }
      ASSERT_EQ(client.push(batch).status, 200);
    }
    before = pulls(relay.port(), vaults);
  }
  // Batches of 20 rows split the copy into hundreds of steps, which gives the loop below time to
  // see a partly filled table. The same command is used for the killed, the resumed and the
  // repeated run.
  const std::vector<std::string> migrate = {"migrate", "--from",       db,   "--to",  target.uri(), "--storage-key",
                                            key,       "--batch-rows", "20", "--json"};
  TempDir run_dir;
  const int pid = spawn_admin(migrate, run_dir.path());
  // Killed once some rows (but not all) are in.
  for (int i = 0; i < 2000; ++i) {
    // Stays "0" while the query throws, as it does until the copy has created the table, so an
    // early look counts as nothing copied yet. The loop gives up after 2000 tries with 5 ms
    // between them, and the check of `partial` then reports it.
    std::string copied = "0";
    try {
      copied = query_text(target.uri(), "SELECT COUNT(*) FROM relay_ops");
    } catch (const std::exception&) {
    }
    if (std::stoll(copied) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  // The child must be gone before the count is taken, or rows could still be arriving.
  ASSERT_TRUE(reap_child(pid, std::chrono::seconds(10)));
  const long long partial = std::stoll(query_text(target.uri(), "SELECT COUNT(*) FROM relay_ops"));
  EXPECT_GT(partial, 0);
  // 9,000 is the number of ops alone, the table counted here, and not of all 10,000 rows. Reaching
  // it would mean that the kill came too late to test a resumed copy.
  EXPECT_LT(partial, 9000) << "the copy ended before it was killed";

  const AdminRun resumed = run_admin(migrate);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // The figure covers the whole store, including the rows that the killed run had already copied;
  // what a run adds itself is under "inserted", which is 0 in the repeat below.
  EXPECT_THAT(resumed.out, StartsWith(R"({"vaults":50,"rows":10000,)"));
  EXPECT_THAT(resumed.out, HasSubstr(R"("verified":true)"));
  const AdminRun again = run_admin(migrate);  // idempotent
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr(R"("inserted":0,)"));

  // Started with the key of the SQLite store, which must open the payloads in their new place.
  RelayProcess cluster({.args = {"--db", target.uri(), "--storage-key", key, "--p2p-port", "0"}});
  EXPECT_EQ(pulls(cluster.port(), vaults), before);
  const AdminRun verified = run_admin({"verify", "--db", target.uri(), "--storage-key", key});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST(PostgresAdmin, MigrateRefusesATargetHoldingOtherData) {
  const auto server = server_or_skip();
  ASSERT_TRUE(server) << "needs TARNWICK_TEST_POSTGRES";
  PostgresDatabase target(*server);
  TempDir dir;
  const std::string db = dir.path() + "/relay.db";
  // Both stores use one key, so the refusal can only be about the data in the target.
  const std::string key = dir.path() + "/shared.key";
  {
    RelayProcess relay({.args = {"--db", db, "--storage-key", key, "--p2p-port", "0"}});
    fill(relay.port(), {VAULT_A});
  }
  {
    RelayProcess other({.args = {"--db", target.uri(), "--storage-key", key, "--p2p-port", "0"}});
    fill(other.port(), {VAULT_B});
  }
  const auto before = list_vaults(target.uri());
  const AdminRun run = run_admin({"migrate", "--from", db, "--to", target.uri(), "--storage-key", key});
  EXPECT_EQ(run.status, 1);
  const auto lines = text_lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_THAT(lines[0], HasSubstr("the target holds other data"));
  EXPECT_EQ(list_vaults(target.uri()), before);
}

// On a cluster's store, beside a serving relay: the vault's rows, totals row
// and registration go at once; a push of its old token is refused; the
// others keep their totals.
TEST(PostgresAdmin, VaultDeleteErasesRowsTotalsAndRegistrationOfOneVault) {
  const auto server = server_or_skip();
  ASSERT_TRUE(server) << "needs TARNWICK_TEST_POSTGRES";
  // Declared before the relay, so it is destroyed after it, and the relay is not left running on a
  // database that has gone.
  PostgresDatabase store(*server);
  TempDir dir;
  const std::string key = dir.path() + "/shared.key";
  RelayProcess relay({.args = {"--db", store.uri(), "--storage-key", key, "--p2p-port", "0"}});
  fill(relay.port(), {VAULT_A, VAULT_B});
  Listed with_totals = EVERY_KIND_LISTED;
  // The sum of the payload bytes of EVERY_KIND, which the totals row must match.
  with_totals.totals_row = 18;
  ASSERT_EQ(list_vaults(store.uri()), (std::map<std::string, Listed>{{VAULT_A, with_totals}, {VAULT_B, with_totals}}));

  const AdminRun erased = run_admin({"vault", "delete", VAULT_A, "--db", store.uri(), "--json"});
  ASSERT_EQ(erased.status, 0) << erased.err;
  EXPECT_THAT(erased.out, HasSubstr(R"("registration":true,"totals_row":true)"));
  EXPECT_EQ(list_vaults(store.uri()), (std::map<std::string, Listed>{{VAULT_B, with_totals}}));
  // The relay had seen the token: its push is refused all the same.
  EXPECT_EQ(VaultClient(relay.port(), VAULT_A, "token-" + VAULT_A).push(EVERY_KIND).status, 401);
  // Listed again after the refused push: had it stored anything, A would be back in the map.
  EXPECT_EQ(list_vaults(store.uri()), (std::map<std::string, Listed>{{VAULT_B, with_totals}}));
  // Registered anew by someone else, the id's old token reads nothing of theirs.
  const VaultClient newcomer{relay.port(), VAULT_A, "newcomer-token"};
  ASSERT_EQ(newcomer.register_vault().body, R"({"registered":true})");
  ASSERT_EQ(newcomer.push(EVERY_KIND).status, 200);
  EXPECT_EQ(VaultClient(relay.port(), VAULT_A, "token-" + VAULT_A).pull().status, 401);
  EXPECT_EQ(VaultClient(relay.port(), VAULT_A, "token-" + VAULT_A).push(EVERY_KIND).status, 401);
  const AdminRun verified = run_admin({"verify", "--db", store.uri(), "--storage-key", key});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// ---- Redis

// A stateless cluster keeps its registrations in Redis alone: --redis
// without --db erases the vault's there, and its id is free again.
TEST(RedisAdmin, VaultDeleteErasesTheRegistrationInRedis) {
  const std::string redis = required_test_redis_uri();
  RelayProcess relay({.args = {"--mode", "stateless", "--redis", redis, "--p2p-port", "0"}});
  // A fixed id could already be registered in a Redis server that outlives the test, and the first
  // registration would then be refused.
  const std::string vault = random_vault_id();
  ASSERT_EQ((VaultClient{relay.port(), vault, "first-token"}.register_vault().body), R"({"registered":true})");
  // Shows that the id is taken. The same token is accepted after the erasure, which proves that
  // the registration really went.
  ASSERT_EQ((VaultClient{relay.port(), vault, "other-token"}.register_vault().status), 401);

  const AdminRun erased = run_admin({"vault", "delete", vault, "--redis", redis, "--json"});
  ASSERT_EQ(erased.status, 0) << erased.err;
  // No database was named, so the row counts are 0 and the other two flags false; the erasure
  // shows in `redis_registration` alone.
  EXPECT_EQ(erased.out, fmt::format(R"({{"vault_id":"{}","deleted":{{"rows":{{"ops":0,"checkpoints":0,"snapshots":0,)"
                                    R"("approvals":0,"audits":0}},"registration":false,"totals_row":false,)"
                                    R"("redis_registration":true}}}})"
                                    "\n",
                                    vault));
  EXPECT_EQ((VaultClient{relay.port(), vault, "other-token"}.register_vault().body), R"({"registered":true})");
  // Gone already: an unknown vault, exit 1.
  const AdminRun again = run_admin({"vault", "delete", random_vault_id(), "--redis", redis});
  // Asked with a new random id, because `vault` has just been registered again by the other token.
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, StartsWith("error: no vault "));
  EXPECT_EQ(run_admin({"vault", "delete", vault}).status, 2);  // neither --db nor --redis
}

// ---- Key rotation

void write_random_key(const std::string& path) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string key(32, '\0');
  random.read(key.data(), 32);
  // The temporary stream is closed at the end of this statement, so the whole key is in the file
  // before a relay is started with it.
  std::ofstream(path, std::ios::binary) << key;
}

// Two relays on one store (an SQLite file, or a PostgreSQL database) are
// restarted one after the other onto a new key, the old one as
// --previous-storage-key; then reseal runs while devices push through both
// and others pull through both. At the end no payload is under the old key
// (verify with the new key alone), every pull of the untouched vaults was
// byte for byte what it was, every acknowledged push is there, and each
// vault's totals equal its rows.
void reseal_under_load(const std::string& db, const std::string& dir) {
  const std::string old_key = dir + "/old.key";
  const std::string new_key = dir + "/new.key";
  write_random_key(old_key);
  write_random_key(new_key);
  // Without rotation the relay has the old key alone. With it, the new key is the current one and
  // the old one is there to open what has not been resealed yet.
  auto relay_args = [&](bool rotating) {
    std::vector<std::string> args = {
        "--db",         db,         "--p2p-port", "0", "--push-bytes-per-ip", "off", "--registrations-per-ip", "off",
        "--max-buffer", "100000000"};
    if (rotating) {
      args.insert(args.end(), {"--storage-key", new_key, "--previous-storage-key", old_key});
    } else {
      args.insert(args.end(), {"--storage-key", old_key});
    }
    return args;
  };
  std::vector<std::string> still;  // vaults nobody writes to during the reseal
  for (int v = 0; v < 6; ++v) still.push_back(fmt::format("0f1e2d3c-4b5a-4968-8776-3000000000{:02}", v));
  std::map<std::string, std::string> expected;
  {
    RelayProcess first({.args = relay_args(false)});
    fill(first.port(), still);
    for (const std::string& vault : still) {
      Batch more;
      // Together with the 6 rows from `fill` this makes 306 rows in each of 6 vaults, 1836 in all,
      // so that a reseal in batches of 8 takes at least 230 steps under load. `i % 200` keeps the
      // value within a byte.
      for (int i = 0; i < 300; ++i) more.ops.push_back(op_json("d9", 1 + i, bytes_json(1 + i % 50, i % 200)));
      ASSERT_EQ(VaultClient(first.port(), vault, "token-" + vault).push(more).status, 200);
    }
    expected = pulls(first.port(), still);
  }
  // Held by pointer so that both can be ended before the last relay starts, which is to work
  // without the old key.
  auto one = std::make_unique<RelayProcess>(RelayProcess::Options{.args = relay_args(true)});
  auto two = std::make_unique<RelayProcess>(RelayProcess::Options{.args = relay_args(true)});
  // Nothing has been resealed yet, so these answers are opened through the previous key.
  ASSERT_EQ(pulls(one->port(), still), expected);

  std::vector<std::string> loaded;
  std::vector<LoadPusher> pushers;
  for (int i = 0; i < 8; ++i) {
    // Pushers 0 and 1 share a vault, 2 and 3 the next, and so on. As odd indexes push through the
    // second relay and even ones through the first, every loaded vault is written through both at
    // once.
    if (i % 2 == 0) {
      loaded.push_back(fmt::format("0f1e2d3c-4b5a-4968-8776-4000000000{:02}", i));
      ASSERT_EQ((VaultClient{one->port(), loaded.back(), "load-token"}.register_vault().status), 200);
    }
    pushers.push_back({.index = i, .vault = loaded.back(), .device = fmt::format("dev{}", i), .token = "load-token"});
  }
  std::atomic<bool> stop{false};
  std::atomic<int> pulled{0};
  // Guards `wrong_pulls`, which both pulling threads append to. It is read without the lock after
  // the join.
  std::mutex wrong_mutex;
  std::vector<std::string> wrong_pulls;
  std::vector<std::thread> threads;
  for (LoadPusher& p : pushers) {
    const unsigned short port = p.index % 2 ? two->port() : one->port();
    threads.emplace_back([&p, &stop, port] { p.push_until_gone(port, stop); });
  }
  for (const unsigned short port : {one->port(), two->port()}) {
    // `port` is captured by value, since the loop variable ends with each round while the thread
    // goes on.
    threads.emplace_back([&, port] {
      while (!stop) {
        for (const auto& [vault, body] : expected) {
          const HttpReply reply = VaultClient{port, vault, "token-" + vault}.pull();
          if (reply.status != 200 || reply.body != body) {
            const std::lock_guard lock(wrong_mutex);
            // Cut to 200 characters, so that a failure does not print whole answers.
            wrong_pulls.push_back(vault + ": " + reply.body.substr(0, 200));
          }
          ++pulled;
        }
      }
    });
  }
  const AdminRun resealed = run_admin({"reseal", "--db", db, "--storage-key", new_key, "--previous-storage-key",
                                       old_key, "--batch-rows", "8", "--json"});
  // The threads are stopped and joined before the first ASSERT on the result. An ASSERT returns
  // from the function, and destroying a thread that is still joinable ends the whole process.
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_EQ(resealed.status, 0) << resealed.out << resealed.err;
  EXPECT_THAT(resealed.out, HasSubstr(R"("left_under_previous_key":0,"open_under_neither":0)"));
  EXPECT_TRUE(wrong_pulls.empty()) << wrong_pulls.front();
  // Without this, an empty `wrong_pulls` could mean that nobody had pulled at all.
  EXPECT_GT(pulled.load(), 0);
  for (const LoadPusher& p : pushers) {
    EXPECT_TRUE(p.faults.empty()) << p.faults.front();
    EXPECT_FALSE(p.acked.empty());
  }

  // Nothing is left under the old key: the new one opens everything alone,
  // and each vault's totals match its rows.
  const AdminRun verified = run_admin({"verify", "--db", db, "--storage-key", new_key, "--json"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, StartsWith(R"({"ok":true,)"));
  one.reset();
  two.reset();
  RelayProcess after({.args = {"--db", db, "--p2p-port", "0", "--storage-key", new_key}});
  EXPECT_EQ(pulls(after.port(), still), expected);
  // Takes the full lists of acknowledgements, unlike the backup test: this is the live store, so
  // each acknowledged push must be in it, whenever it was made.
  expect_all_acknowledged(after.port(), loaded, pushers);
}

// A previous key that cannot serve stops start-up, with one line saying why.
TEST(AdminTool, TheServerRefusesAMissingOrUnchangedPreviousKey) {
  TempDir dir;
  const std::string key = dir.path() + "/current.key";
  write_random_key(key);
  // `previous` is the path given as the previous key: one that does not exist, then the current
  // key's own. Both must be refused before the relay serves anything.
  const struct {
    std::string previous;
    std::string says;
  } cases[] = {
      {dir.path() + "/missing.key", "read relay storage key: No such file or directory"},
      {key, "the previous storage key is the current one: '" + key + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous);
    // `wait_healthy` is off because this relay is expected to exit, so waiting for it to become
    // healthy would be in vain.
    RelayProcess relay({.args = {"--db", dir.path() + "/relay.db", "--storage-key", key, "--previous-storage-key",
                                 c.previous, "--p2p-port", "0"},
                        .wait_healthy = false});
    EXPECT_EQ(relay.wait_exit(), 1);
    const auto errors = lines_with(relay.stdout_text(), " ERROR tarnwick_relay: failed to open database ");
    // Exactly one such line, and ASSERT because `errors[0]` is read next.
    ASSERT_EQ(errors.size(), 1u) << relay.stdout_text();
    EXPECT_THAT(errors[0], HasSubstr(c.says));
  }
}

TEST(AdminTool, ResealUnderPushAndPullLoadThroughTwoRelays) {
  TempDir dir;
  reseal_under_load(dir.path() + "/relay.db", dir.path());
}

TEST(PostgresAdmin, ResealUnderPushAndPullLoadThroughTwoRelays) {
  const auto server = server_or_skip();
  ASSERT_TRUE(server) << "needs TARNWICK_TEST_POSTGRES";
  PostgresDatabase store(*server);
  TempDir dir;
  // The store is in PostgreSQL; the temporary directory holds the two key files.
  reseal_under_load(store.uri(), dir.path());
}

}  // namespace
}  // namespace tarnwick::testing
