// The WAL's write buffer: a commit's frames go out in a few large writes,
// and another connection reads back exactly what was committed, whatever
// the commit's size (one frame, more than one 64 KiB piece, more than the
// buffer holds).
#include "relay/store/sqlite/wal_write_buffer.h"

#include "relay/store/sqlite/relay_db.h"
#include "relay/store/sqlite/store_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tarnwick::relay {
namespace {

using testing::FakeClock;
using testing::filled;
using testing::open_db;
using testing::RawDb;
using testing::TempDir;
using testing::uuid;

// A sanitizer's runtime probes whether memory is readable by writing it to a
// pipe, so its write calls are not the store's alone.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool WRITES_ARE_THE_STORES = false;
#else
constexpr bool WRITES_ARE_THE_STORES = true;
#endif

// Write calls this process has made so far (all threads; the test has one).
std::uint64_t write_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  ADD_FAILURE() << "no syscw in /proc/self/io";
  return 0;
}

TEST(WalWriteBuffer, ACommitsFramesGoOutInAFewWritesAndReadBackWhole) {
  struct Case {
    const char* why;
    std::size_t ops;
    std::size_t payload;
    bool counted;  // whether the writes are counted
  } cases[] = {
      {"one small op: a few frames", 1, 10, true},
      {"several 64 KiB pieces", 256, 4096, true},
      // Past SQLite's page cache the transaction spills frames early and
      // rewrites their headers at the commit, reading each back: many
      // small writes, but still the right bytes.
      {"more than the buffer holds", 3, WAL_WRITE_BUFFER_BYTES, false},
  };
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.file("relay.db");
  RelayDb db = open_db(path, clock, 72, 1ULL << 40);
  auto reader = db.open_reader();
  ASSERT_TRUE(reader) << diagnostic(reader.error());
  const http::Uuid vault = uuid(1);
  std::uint64_t seq = 0;
  // The first write creates the WAL and its index; the cases come after.
  ASSERT_TRUE(db.push_batch(vault, PushOpsRequest{.ops = {{"d", ++seq, filled(1)}}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PushOpsRequest request;
    for (std::size_t i = 0; i < c.ops; ++i)
      request.ops.push_back({"d", ++seq, filled(c.payload, static_cast<std::uint8_t>(seq))});
    const std::uint64_t before = write_calls();
    auto pushed = db.push_batch(vault, request);
    const std::uint64_t writes = write_calls() - before;
    ASSERT_TRUE(pushed) << diagnostic(pushed.error());
    EXPECT_EQ(*pushed, c.ops);
    // Unbuffered, SQLite writes each page and each frame header apart: two
    // calls per 4 KiB of the commit.
    const std::size_t pages = c.ops * (c.payload / 4096 + 1);
    if (c.counted && WRITES_ARE_THE_STORES) {
      EXPECT_LE(writes, 2 + pages / 8) << "pages " << pages;
    }

    auto read = reader->read_ops(vault, [&](std::string_view, std::uint64_t n) { return n > seq - c.ops; });
    ASSERT_TRUE(read) << diagnostic(read.error());
    ASSERT_EQ(read->size(), c.ops);
    for (const auto& op : *read) EXPECT_EQ(op.payload, filled(c.payload, static_cast<std::uint8_t>(op.seq)));
  }
  RawDb raw(path);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
}

}  // namespace
}  // namespace tarnwick::relay
