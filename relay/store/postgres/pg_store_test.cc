// The PostgreSQL engine against a real server (the test run's own, whose URI
// file TARNWICK_TEST_POSTGRES names), one fresh database per test: what only
// this engine can get wrong. The answers clients see are tested through the
// binary in tests/integration, against both engines.
#include "relay/store/postgres/pg_store.h"
#include "relay/store/postgres/pg_schema.h"
#include "relay/store/postgres/pg_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using testing::FreshDatabase;
using testing::RawPg;
using testing::server_uri;

// Bytes 0 to 14 are the same in every id (0x20 to 0x2e), so two vaults differ only by `last`: a
// test with several vaults must pass distinct values.
http::Uuid vault_id(std::uint8_t last) {
  http::Uuid id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(0x20 + i);
  id.bytes[15] = last;
  return id;
}

Bytes filled(std::size_t n) { return Bytes(n, 0x5a); }

// Goes to the store where it expects a token hash. Registration, pushes and pulls must all use the
// same one, or the store's token check would refuse them.
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The invariant the quota stands on: each vault's totals row is the sum of
// its payload lengths over the five tables.
constexpr char TOTALS_DRIFT[] =
    "SELECT count(*) FROM relay_vault_totals t WHERE t.stored_bytes <> "
    "(SELECT COALESCE(SUM(payload_len), 0) FROM relay_ops WHERE vault_id = t.vault_id) "
    "+ (SELECT COALESCE(SUM(payload_len), 0) FROM relay_checkpoints WHERE vault_id = t.vault_id) "
    "+ (SELECT COALESCE(SUM(payload_len), 0) FROM relay_snapshots WHERE vault_id = t.vault_id) "
    "+ (SELECT COALESCE(SUM(payload_len), 0) FROM relay_approvals WHERE vault_id = t.vault_id) "
    "+ (SELECT COALESCE(SUM(payload_len), 0) FROM relay_audits WHERE vault_id = t.vault_id)";

// Gives each test an empty database and a clock that moves only when the test moves it. A test
// sets `store_` itself through open(), so that it can choose the quota, and must register a vault
// before pushing to it. The helpers run the store's coroutines to completion on `io_`, while sql()
// looks at the tables from outside the store.
class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server_uri().empty()) GTEST_SKIP() << "TARNWICK_TEST_POSTGRES is not set (ctest sets it)";
    db_ = std::make_unique<FreshDatabase>();
    key_dir_ = std::filesystem::temp_directory_path() / fmt::format("pg-store-test-{}", ::getpid());
    std::filesystem::create_directories(key_dir_);
  }
  // Runs after a skipped SetUp too, when both pointers are still null and the path is empty. The
  // fixture's hold on the store goes first, then the database it is connected to is dropped.
  void TearDown() override {
    store_.reset();
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(key_dir_, ignored);
  }

  // The clock lambda holds its own share of `now_`, so a later fetch_add on `now_` moves the
  // store's time, and the counter lives as long as the store's clock does. The TTL is one hour.
  std::shared_ptr<PgStore> open(std::uint64_t max_buffer = 1 << 20) {
    auto store = PgStore::open(PgStoreOptions{.conninfo = db_->uri(),
                                              .key_path = (key_dir_ / "key").string(),
                                              .ttl_hours = 1,
                                              .max_buffer_bytes = max_buffer,
                                              .clock = [now = now_] { return now->load(); }});
    EXPECT_TRUE(store) << (store ? "" : store.error().text);
    return store ? *store : nullptr;
  }

  template <class T>
  T await(asio::awaitable<T> work) {
    // co_spawn only queues the coroutine; it makes progress inside run(), on this thread. An
    // earlier run() that ran out of work leaves the context stopped, and without restart() the
    // next one would return at once. get() rethrows what the coroutine threw.
    auto result = asio::co_spawn(io_, std::move(work), asio::use_future);
    io_.restart();
    io_.run();
    return result.get();
  }

  // Returns the store's count, or ~0ull for a failed push, which no real count reaches. The error
  // is copied out only for a caller that passes `error`.
  std::uint64_t push(const http::Uuid& vault, const PushOpsRequest& request, RelayError* error = nullptr) {
    auto result = await(store_->push(vault, TOKEN, request));
    if (!result) {
      if (error) *error = result.error();
      return ~0ull;
    }
    return *result;
  }

  // The store hands its response to `encode` rather than returning it, so the callback copies it
  // out. The text it returns only has to be present, since an empty optional would fail the check
  // below.
  PullOpsResponse pull(const http::Uuid& vault, const PullFilter& filter = {}) {
    PullOpsResponse seen;
    const RelayStore::PullAnswer answer{.encode = [&seen](const PullOpsResponse& response) {
      seen = response;
      return std::optional<http::ResponseText>("answered");
    }};
    auto answered = await(store_->pull(vault, TOKEN, filter, answer));
    EXPECT_TRUE(answered && *answered) << (answered ? "" : answered.error().text);
    return seen;
  }

  // A failed ASSERT leaves only this helper; the test body goes on, with the failure recorded.
  void register_vault(const http::Uuid& vault) {
    auto registered = await(store_->register_token(vault, TOKEN));
    ASSERT_TRUE(registered && *registered);
  }

  // Opens a new connection for each statement, so it sees only what the store has committed, and
  // session state such as an advisory lock ends with the call.
  std::string sql(const std::string& statement) { return RawPg(db_->uri()).value(statement); }

  asio::io_context io_;  // before the store: its connections watch sockets on this loop
  std::unique_ptr<FreshDatabase> db_;
  std::filesystem::path key_dir_;
  std::shared_ptr<std::atomic<std::uint64_t>> now_ = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000ULL);
  std::shared_ptr<PgStore> store_;
};

TEST_F(PgStoreTest, RecordRefusedByTheDatabaseKeepsTheRecordsBeforeItAndTriesNoneAfter) {
  store_ = open();
  const auto vault = vault_id(1);
  register_vault(vault);
  // The database refuses the op with seq 13, as it would refuse a record on
  // any fault of its own.
  sql("ALTER TABLE relay_ops ADD CONSTRAINT refuse_13 CHECK (seq <> 13)");
  PushOpsRequest request;
  // Each payload is as long as its seq, so the byte total tells which records were stored: 11 + 12
  // = 23 for the two before the refused one.
  for (std::uint64_t seq = 11; seq <= 15; ++seq) request.ops.push_back({"device", seq, filled(seq)});
  request.audits.push_back({"audit", 1, filled(3)});
  RelayError error{};
  EXPECT_EQ(push(vault, request, &error), ~0ull);
  EXPECT_EQ(error.kind, RelayErrorKind::Db);
  // The constraint's name can only come from the server's own message, so the error text must
  // carry that through.
  EXPECT_THAT(error.text, ::testing::HasSubstr("refuse_13"));

  const auto pulled = pull(vault);
  ASSERT_EQ(pulled.ops.size(), 2u);
  EXPECT_EQ(pulled.ops[0].seq, 11u);
  EXPECT_EQ(pulled.ops[1].seq, 12u);
  EXPECT_TRUE(pulled.audits.empty());
  EXPECT_EQ(sql("SELECT stored_bytes FROM relay_vault_totals"), "23");
  EXPECT_EQ(sql(TOTALS_DRIFT), "0");

  // The connection that saw the failure serves the next push as usual.
  PushOpsRequest later;
  later.ops.push_back({"device", 16, filled(1)});
  EXPECT_EQ(push(vault, later), 1u);
}

TEST_F(PgStoreTest, TotalsFollowDuplicatesApprovalReplacementsAndThePurge) {
  store_ = open();
  const auto vault = vault_id(2);
  register_vault(vault);
  const auto step = [&](const char* what, const PushOpsRequest& request) {
    SCOPED_TRACE(what);
    push(vault, request);
    // The query counts vaults whose totals row disagrees with their records, so "0" must hold
    // after every step, including those that store nothing.
    EXPECT_EQ(sql(TOTALS_DRIFT), "0");
  };
  // Adds 10 + 20 + 7 + 30 + 31 = 98 bytes. The approvals below take the total to 138, then to 102
  // when 4 bytes replace 40, and the ignored 400 bytes must leave it there.
  step("ops, a checkpoint, two snapshots of one device",
       PushOpsRequest{
           .ops = {{"d", 1, filled(10)}, {"d", 2, filled(20)}},
           .checkpoints = {{"d", 5, filled(7), 2}},
           .snapshots = {{"d", 100, filled(30)}, {"d", 200, filled(31)}},
       });
  step("the same again: nothing new", PushOpsRequest{.ops = {{"d", 1, filled(10)}, {"d", 2, filled(20)}}});
  step("a new approval", PushOpsRequest{.approvals = {{"req", 10, filled(40)}}});
  step("a newer, smaller state replaces it", PushOpsRequest{.approvals = {{"req", 11, filled(4)}}});
  step("an older state is ignored", PushOpsRequest{.approvals = {{"req", 9, filled(400)}}});
  EXPECT_EQ(sql("SELECT stored_bytes FROM relay_vault_totals"), std::to_string(10 + 20 + 7 + 30 + 31 + 4));

  // Past the TTL: ops, approvals and the superseded snapshot go;
  // checkpoints and the newest snapshot stay.
  now_->fetch_add(2 * 3600 * 1000);
  await(store_->purge_expired());
  EXPECT_EQ(sql(TOTALS_DRIFT), "0");
  EXPECT_EQ(sql("SELECT stored_bytes FROM relay_vault_totals"), std::to_string(7 + 31));
  const auto pulled = pull(vault);
  EXPECT_TRUE(pulled.ops.empty());
  EXPECT_EQ(pulled.checkpoints.size(), 1u);
  ASSERT_EQ(pulled.snapshots.size(), 1u);
  EXPECT_EQ(pulled.snapshots[0].created_at, 200u);
}

TEST_F(PgStoreTest, PurgeWaitsItsTurnWhileAnotherInstanceHoldsIt) {
  store_ = open();
  const auto vault = vault_id(3);
  register_vault(vault);
  push(vault, PushOpsRequest{.ops = {{"d", 1, filled(10)}}});
  now_->fetch_add(2 * 3600 * 1000);

  // A session-level advisory lock belongs to its connection, so one RawPg has to stay open across
  // the first purge. The op has already expired by then, so only the lock can explain its
  // survival.
  RawPg other(db_->uri());
  other.value(fmt::format("SELECT pg_advisory_lock({})", PURGE_LOCK_KEY));
  await(store_->purge_expired());
  EXPECT_EQ(sql("SELECT count(*) FROM relay_ops"), "1") << "purged while another instance held the purge";
  other.value(fmt::format("SELECT pg_advisory_unlock({})", PURGE_LOCK_KEY));
  await(store_->purge_expired());
  EXPECT_EQ(sql("SELECT count(*) FROM relay_ops"), "0");
}

TEST_F(PgStoreTest, ConcurrentPushesToOneVaultStoreExactlyWhatFits) {
  store_ = open(/*max_buffer=*/1000);
  const auto vault = vault_id(4);
  register_vault(vault);
  // 24 pushes of 100 bytes at once over the pool: ten fit.
  std::vector<std::future<RelayResult<std::uint64_t>>> pushes;
  std::vector<PushOpsRequest> requests(24);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Distinct seqs keep the pushes from being duplicates of each other, which would store nothing
    // and give their bytes back.
    requests[i].ops.push_back({"d", i + 1, filled(100)});
    pushes.push_back(asio::co_spawn(io_, store_->push(vault, TOKEN, requests[i]), asio::use_future));
  }
  // All 24 coroutines are queued before the loop starts, so they overlap on the pool's
  // connections. Which ten win is open; only the counts are fixed, 1000 / 100 = 10 accepted and 14
  // refused.
  io_.restart();
  io_.run();
  int accepted = 0;
  int refused = 0;
  for (auto& p : pushes) {
    auto outcome = p.get();
    if (outcome) ++accepted;
    // Only a quota refusal is counted, so a push that failed for another reason would leave the
    // two counts short of 24.
    if (!outcome && outcome.error().kind == RelayErrorKind::PayloadTooLarge) ++refused;
  }
  EXPECT_EQ(accepted, 10);
  EXPECT_EQ(refused, 14);
  EXPECT_EQ(sql("SELECT stored_bytes FROM relay_vault_totals"), "1000");
  EXPECT_EQ(sql(TOTALS_DRIFT), "0");
}

TEST_F(PgStoreTest, FirstPushesOfAVaultAtOnceAreAllAdmitted) {
  // Whichever push makes a vault's totals row, the others that found none
  // must count themselves into it, not take its sudden presence for a full
  // quota.
  store_ = open(/*max_buffer=*/1 << 20);
  // A vault has its first push only once, so each vault gives the race one chance, and 40 of them
  // repeat it. Each receives 12 * 10 = 120 bytes, far below the quota, so any refusal is wrong.
  constexpr int VAULTS = 40;
  constexpr int PUSHES = 12;
  for (int v = 0; v < VAULTS; ++v) {
    const auto vault = vault_id(static_cast<std::uint8_t>(100 + v));
    register_vault(vault);
    std::vector<PushOpsRequest> requests(PUSHES);
    std::vector<std::future<RelayResult<std::uint64_t>>> pushes;
    for (int i = 0; i < PUSHES; ++i) {
      requests[i].ops.push_back({"d", static_cast<std::uint64_t>(i + 1), filled(10)});
      pushes.push_back(asio::co_spawn(io_, store_->push(vault, TOKEN, requests[i]), asio::use_future));
    }
    io_.restart();
    io_.run();
    for (auto& p : pushes) {
      auto outcome = p.get();
      ASSERT_TRUE(outcome) << "vault " << v << ": " << diagnostic(outcome.error());
    }
  }
  EXPECT_EQ(sql("SELECT SUM(stored_bytes) FROM relay_vault_totals"), std::to_string(VAULTS * PUSHES * 10));
  EXPECT_EQ(sql(TOTALS_DRIFT), "0");
}

TEST_F(PgStoreTest, InstancesStartingTogetherShareOneSchema) {
  std::vector<std::thread> starts;
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back([&] {
      // open() blocks on an event loop of its own, so each thread can call it without `io_`. The
      // four share the key path as well as the database, so creating the key file is contested
      // too.
      auto store = PgStore::open(PgStoreOptions{.conninfo = db_->uri(), .key_path = (key_dir_ / "key").string()});
      if (store) ++opened;
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(opened.load(), 4);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "7");
}

TEST_F(PgStoreTest, IdentifiersComeBackInByteOrderAndAnySinceKeyFilters) {
  store_ = open();
  const auto vault = vault_id(5);
  register_vault(vault);
  // Quotes, backslashes, braces and commas would break an array literal
  // that was not escaped; U+0000 does not fit PostgreSQL text; "é" and "Z"
  // sort after "B" and "a" only by bytes.
  using namespace std::string_literals;
  // The `s` suffix keeps the zero byte inside the last name; a plain literal would end at "n".
  const std::vector<std::string> devices = {"\xc3\xa9", "a\"b\\c,{}", "Z", "B", "a", "n\0ul"s};
  PushOpsRequest request;
  for (const auto& device : devices) {
    for (std::uint64_t seq = 1; seq <= 3; ++seq) request.ops.push_back({device, seq, filled(1)});
  }
  EXPECT_EQ(push(vault, request), 18u);

  PullFilter filter;
  // `since` is exclusive: 2 leaves only seq 3, 3 leaves nothing of "Z", and 1 leaves seqs 2 and 3.
  // Devices without an entry come back whole, which makes 12 of the 18 ops.
  filter.since["a\"b\\c,{}"] = 2;
  filter.since["Z"] = 3;
  filter.since["n\0ul"s] = 1;
  const auto pulled = pull(vault, filter);
  std::vector<std::string> seen;
  for (const auto& op : pulled.ops) seen.push_back(fmt::format("{}#{}", op.device_id, op.seq));
  EXPECT_THAT(seen, ElementsAre("B#1", "B#2", "B#3", "a#1", "a#2", "a#3", "a\"b\\c,{}#3", "n\0ul#2"s, "n\0ul#3"s,
                                "\xc3\xa9#1", "\xc3\xa9#2", "\xc3\xa9#3"));
  // The version vector still names all six devices, "Z" among them, although the filter held back
  // every one of its ops.
  EXPECT_EQ(pulled.version_vector.size(), 6u);
}

}  // namespace
}  // namespace tarnwick::relay
