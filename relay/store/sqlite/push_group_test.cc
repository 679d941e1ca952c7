// Group commit: several pushes in one transaction must each keep the outcome
// they would have had alone, and none may be acknowledged unless the commit
// that holds it succeeded.
#include "relay/store/sqlite/owner_only_vfs.h"
#include "relay/store/sqlite/relay_db.h"

#include "relay/store/sqlite/store_test_util.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <optional>

namespace tarnwick::relay {
namespace {

using testing::FakeClock;
using testing::filled;
using testing::five_sums;
using testing::open_db;
using testing::RawDb;
using testing::TempDir;
using testing::uuid;

constexpr std::uint64_t MAX_BUFFER = 1000;

PushOpsRequest ops_of(const std::string& device, std::initializer_list<std::uint64_t> seqs, std::size_t size = 100) {
  PushOpsRequest request;
  for (std::uint64_t seq : seqs) request.ops.push_back({device, seq, filled(size, static_cast<std::uint8_t>(seq))});
  return request;
}

class PushGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.register_token(vault1, "hash-1"));
    ASSERT_TRUE(db.register_token(vault2, "hash-2"));
  }

  struct Push {
    const http::Uuid* vault;
    std::string token;
    PushOpsRequest request;
  };

  std::vector<RelayResult<std::uint64_t>> run(const std::vector<Push>& group) {
    std::vector<RelayDb::QueuedPush> queued;
    for (const auto& p : group) queued.push_back({p.vault, p.token, &p.request});
    return db.push_group(queued);
  }

  std::int64_t ops_where(const std::string& condition) {
    return raw.integer("SELECT count(*) FROM relay_ops WHERE " + condition);
  }

  void expect_totals_match_tables() {
    for (const auto* vault : {&vault1, &vault2}) {
      auto stored = db.stored_bytes(*vault);
      ASSERT_TRUE(stored);
      EXPECT_EQ(static_cast<std::int64_t>(*stored), five_sums(raw, *vault));
    }
  }

  TempDir dir;
  FakeClock clock;
  std::string path = dir.file("relay.db");
  RelayDb db = open_db(path, clock, 72, MAX_BUFFER);
  RawDb raw{path};
  http::Uuid vault1 = uuid(1);
  http::Uuid vault2 = uuid(2);
};

TEST_F(PushGroupTest, EachPushIsDecidedAsIfItRanAloneAfterTheOnesBeforeIt) {
  raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON relay_ops WHEN NEW.device_id = 'd2' AND NEW.seq = 2 "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::vector<Push> group;
  group.push_back({&vault1, "hash-1", ops_of("d1", {1, 2})});     // 200 bytes
  group.push_back({&vault1, "hash-1", ops_of("d2", {1, 2, 3})});  // fails at its second op
  group.push_back({&vault2, "hash-2", ops_of("d1", {1})});
  group.push_back({&vault2, "hash-1", ops_of("d9", {1})});  // another vault's token
  PushOpsRequest too_large_seq = ops_of("d3", {1});
  too_large_seq.ops[0].seq = MAX_STORED_SEQ + 1;
  group.push_back({&vault1, "hash-1", std::move(too_large_seq)});
  group.push_back({&vault1, "hash-1", ops_of("d4", {1}, 701)});  // 300 stored + 701 > 1000
  group.push_back({&vault1, "hash-1", ops_of("d5", {1}, 700)});  // exactly at the quota

  const auto outcomes = run(group);
  ASSERT_EQ(outcomes.size(), group.size());
  struct Expected {
    std::optional<std::uint64_t> accepted;
    RelayErrorKind error = RelayErrorKind::Db;
  };
  const Expected expected[] = {
      {2},
      {std::nullopt, RelayErrorKind::Db},
      {1},
      {std::nullopt, RelayErrorKind::Unauthorized},
      {std::nullopt, RelayErrorKind::BadRequest},
      {std::nullopt, RelayErrorKind::PayloadTooLarge},
      {1},
  };
  for (std::size_t i = 0; i < group.size(); ++i) {
    SCOPED_TRACE("push " + std::to_string(i));
    if (expected[i].accepted) {
      ASSERT_TRUE(outcomes[i]) << diagnostic(outcomes[i].error());
      EXPECT_EQ(*outcomes[i], *expected[i].accepted);
    } else {
      ASSERT_FALSE(outcomes[i]);
      EXPECT_EQ(outcomes[i].error().kind, expected[i].error);
    }
  }
  EXPECT_EQ(ops_where("device_id = 'd1'"), 3);
  EXPECT_EQ(ops_where("device_id = 'd2'"), 1) << "the op before the failing one stays, the one after is not tried";
  EXPECT_EQ(ops_where("device_id = 'd2' AND seq = 1"), 1);
  EXPECT_EQ(ops_where("device_id IN ('d3', 'd4', 'd9')"), 0);
  EXPECT_EQ(ops_where("device_id = 'd5'"), 1);
  expect_totals_match_tables();
  EXPECT_EQ(five_sums(raw, vault1), static_cast<std::int64_t>(MAX_BUFFER));
}

TEST_F(PushGroupTest, ARollbackOfTheWholeTransactionKeepsTheGroupSoFar) {
  // RAISE(ROLLBACK) ends the transaction itself, as an I/O error would: the
  // pushes before it and the failing push's first op must be written again.
  raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON relay_ops WHEN NEW.device_id = 'd2' AND NEW.seq = 2 "
           "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;");
  std::vector<Push> group;
  group.push_back({&vault1, "hash-1", ops_of("d1", {1, 2})});
  group.push_back({&vault2, "hash-2", ops_of("d1", {1})});
  group.push_back({&vault1, "hash-1", ops_of("d2", {1, 2, 3})});
  group.push_back({&vault2, "hash-2", ops_of("d3", {1})});

  const auto outcomes = run(group);
  ASSERT_TRUE(outcomes[0] && outcomes[1] && outcomes[3]);
  EXPECT_EQ(*outcomes[0], 2u);
  EXPECT_EQ(*outcomes[1], 1u);
  EXPECT_EQ(*outcomes[3], 1u);
  ASSERT_FALSE(outcomes[2]);
  EXPECT_EQ(outcomes[2].error().kind, RelayErrorKind::Db);
  EXPECT_EQ(ops_where("vault_id = '" + vault1.to_string() + "'"), 3);
  EXPECT_EQ(ops_where("device_id = 'd2'"), 1);
  EXPECT_EQ(ops_where("vault_id = '" + vault2.to_string() + "'"), 2);
  expect_totals_match_tables();
}

// The store service seals pushes on their callers' threads: the writer
// stores those envelopes as they are, and a sealing failure counts at the
// record it stopped at, as if the writer had met it there.
TEST_F(PushGroupTest, EnvelopesSealedBeforeTheWriterAreStoredAndASealingFailureKeepsTheRecordsBeforeIt) {
  const PushOpsRequest whole = ops_of("d1", {1, 2});
  const PushOpsRequest cut = ops_of("d2", {1, 2, 3});
  const RelayDb::SealedPush sealed_whole = db.seal_push(vault1, whole);
  RelayDb::SealedPush sealed_cut = db.seal_push(vault1, cut);
  ASSERT_EQ(sealed_cut.envelopes.size(), 3u);
  ASSERT_FALSE(sealed_cut.error);
  sealed_cut.envelopes.resize(1);
  sealed_cut.error = RelayError::internal("relay at-rest encrypt failed: test");
  const std::vector<RelayDb::QueuedPush> group{{&vault1, "hash-1", &whole, &sealed_whole},
                                               {&vault1, "hash-1", &cut, &sealed_cut}};

  const auto outcomes = db.push_group(group);
  ASSERT_TRUE(outcomes[0]) << diagnostic(outcomes[0].error());
  EXPECT_EQ(*outcomes[0], 2u);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[1].error().kind, RelayErrorKind::Internal);
  EXPECT_EQ(ops_where("device_id = 'd2'"), 1);
  auto stored = db.read_ops(vault1, [](std::string_view, std::uint64_t) { return true; });
  ASSERT_TRUE(stored) << diagnostic(stored.error());
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[0].payload, whole.ops[0].payload) << "an envelope sealed beforehand opens as any other";
  EXPECT_EQ((*stored)[2].payload, cut.ops[0].payload);
  expect_totals_match_tables();
}

// A VFS over the store's own (owner_only_vfs.h) whose syncs fail while `fail_syncs` is set: a
// disk that cannot make a commit durable. It reuses the real file objects
// and swaps only their sync method.
std::atomic<bool> fail_syncs{false};
sqlite3_vfs* real_vfs = nullptr;

// The real VFS gives different files different method tables; each gets a
// copy with the sync swapped, which finds its original by address.
struct SwappedMethods {
  const sqlite3_io_methods* real = nullptr;
  sqlite3_io_methods failing{};
};
SwappedMethods swapped[8];

int failing_sync(sqlite3_file* file, int flags) {
  for (const auto& s : swapped) {
    if (file->pMethods != &s.failing) continue;
    return fail_syncs ? SQLITE_IOERR_FSYNC : s.real->xSync(file, flags);
  }
  return SQLITE_IOERR_FSYNC;
}

int open_with_failing_sync(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = real_vfs->xOpen(real_vfs, name, file, flags, out_flags);
  if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
  for (auto& s : swapped) {
    if (s.real == nullptr) {
      s.real = file->pMethods;
      s.failing = *file->pMethods;
      s.failing.xSync = failing_sync;
    }
    if (s.real == file->pMethods) {
      file->pMethods = &s.failing;
      break;
    }
  }
  return rc;
}

// Stands in for the store's VFS under its name: first in SQLite's list, it
// is the one that a lookup by that name finds, until it is unregistered.
class FailingSyncVfs {
 public:
  FailingSyncVfs() {
    real_vfs = sqlite3_vfs_find(owner_only_vfs());
    vfs_ = *real_vfs;
    vfs_.xOpen = open_with_failing_sync;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FailingSyncVfs() {
    sqlite3_vfs_unregister(&vfs_);
    fail_syncs = false;
  }

 private:
  sqlite3_vfs vfs_{};
};

TEST(PushGroupCommit, AFailedCommitAcknowledgesNoPushOfTheGroup) {
  FailingSyncVfs vfs;  // before the files open, so that they use it
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.file("relay.db");
  RelayDb db = open_db(path, clock);
  RawDb raw(path);
  const http::Uuid vault = uuid(1);
  ASSERT_TRUE(db.register_token(vault, "hash"));
  const PushOpsRequest first = ops_of("d1", {1, 2}), second = ops_of("d2", {1});
  const std::vector<RelayDb::QueuedPush> group{{&vault, "hash", &first}, {&vault, "hash", &second}};

  fail_syncs = true;
  const auto failed = db.push_group(group);
  fail_syncs = false;
  for (const auto& outcome : failed) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, RelayErrorKind::Db);
  }
  EXPECT_EQ(raw.integer("SELECT count(*) FROM relay_ops"), 0);

  // The store carries on: the same group commits next time, and the quota
  // total follows the tables rather than the failed group.
  const auto retried = db.push_group(group);
  ASSERT_TRUE(retried[0] && retried[1]);
  EXPECT_EQ(*retried[0], 2u);
  EXPECT_EQ(*retried[1], 1u);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM relay_ops"), 3);
  auto stored = db.stored_bytes(vault);
  ASSERT_TRUE(stored);
  EXPECT_EQ(static_cast<std::int64_t>(*stored), five_sums(raw, vault));
}

}  // namespace
}  // namespace tarnwick::relay
