#include "relay/store/sqlite/store_service.h"

#include "relay/store/sqlite/store_test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using testing::FakeClock;
using testing::filled;
using testing::open_db;
using testing::TempDir;
using testing::uuid;

// Many coroutines on two io threads push at once, each to its own device,
// and read back right after each acknowledgement on a reader connection:
// every acknowledged push must already be visible to a read that starts
// after it, and the writer's groups must give every push its own count.
TEST(StoreService, ConcurrentPushesAreGroupedAndVisibleToReadsThatFollowTheirAcknowledgement) {
  constexpr int CLIENTS = 64;
  constexpr std::uint64_t PUSHES = 10;
  TempDir dir;
  FakeClock clock;
  RelayDb db = open_db(dir.file("relay.db"), clock, 72, 1ULL << 30);
  const http::Uuid vault = uuid(1);
  ASSERT_TRUE(db.register_token(vault, "hash"));
  // A store thread may still be inside its post of a completion when the
  // coroutine it resumes has finished: the contexts outlive the store.
  asio::io_context io(2);
  asio::io_context io2;
  auto started = StoreService::start(std::move(db), {.readers = 2});
  ASSERT_TRUE(started) << diagnostic(started.error());
  std::shared_ptr<StoreService> store = *started;

  std::atomic<int> failures{0};
  std::atomic<int> finished{0};
  for (int c = 0; c < CLIENTS; ++c) {
    asio::co_spawn(
        io,
        [&, device = "device-" + std::to_string(c)]() -> asio::awaitable<void> {
          for (std::uint64_t seq = 1; seq <= PUSHES; ++seq) {
            PushOpsRequest request;
            request.ops.push_back({device, seq, filled(64, static_cast<std::uint8_t>(seq))});
            request.ops.push_back({device, seq, filled(64)});  // a duplicate is not counted
            auto accepted = co_await store->push(vault, "hash", request);
            if (!accepted || *accepted != 1) ++failures;
            const auto seen = co_await store->read([&](RelayDb& reader) -> std::uint64_t {
              auto ops = reader.read_ops(vault, [&](std::string_view d, std::uint64_t) { return d == device; });
              return ops ? ops->size() : 0;
            });
            if (seen != seq) ++failures;
          }
          ++finished;
        },
        asio::detached);
  }
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  EXPECT_EQ(finished, CLIENTS);
  EXPECT_EQ(failures, 0);

  // Token checks and refusals come back through the same path.
  std::optional<RelayResult<std::uint64_t>> refused;
  asio::co_spawn(
      io2,
      [&]() -> asio::awaitable<void> {
        PushOpsRequest request;
        request.ops.push_back({"intruder", 1, filled(8)});
        refused = co_await store->push(vault, "other-hash", request);
      },
      asio::detached);
  io2.run();
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind, RelayErrorKind::Unauthorized);
}

// Commits leave the WAL to the checkpointer, which copies it back into the
// database file beside the writer: the file itself must take the rows in.
TEST(StoreService, TheCheckpointerCopiesTheWalBackIntoTheDatabaseFile) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.file("relay.db");
  RelayDb db = open_db(path, clock, 72, 1ULL << 30);
  const http::Uuid vault = uuid(1);
  ASSERT_TRUE(db.register_token(vault, "hash"));
  asio::io_context io;  // outlives the store, as above
  auto started = StoreService::start(std::move(db), {.readers = 1});
  ASSERT_TRUE(started) << diagnostic(started.error());
  std::shared_ptr<StoreService> store = *started;

  // 8 MiB of payloads: well past the 1000-page threshold, twice over.
  int failures = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::uint64_t push = 0; push < 64; ++push) {
          PushOpsRequest request;
          for (std::uint64_t i = 0; i < 32; ++i) request.ops.push_back({"d", push * 32 + i + 1, filled(4096)});
          auto accepted = co_await store->push(vault, "hash", request);
          if (!accepted || *accepted != 32) ++failures;
        }
      },
      asio::detached);
  io.run();
  ASSERT_EQ(failures, 0);

  // The copy runs on its own thread: wait for it, boundedly. Only a WAL past
  // the threshold is copied, so the last commits may stay in the WAL; but
  // at least the first 1000 pages (4 MiB) must reach the file, which without
  // a checkpoint stays at its first few pages.
  const auto file_size = [&] { return std::filesystem::file_size(path); };
  constexpr std::uintmax_t COPIED = 2u << 20;
  for (int i = 0; i < 100 && file_size() < COPIED; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(file_size(), COPIED) << "the WAL was not copied back";
}

// A writer that never waits for work keeps appending to the WAL while the
// checkpointer copies it back, and SQLite starts a WAL over only at a write
// that finds all of it copied: unless the writer copies the last frames
// itself, the file grows for as long as the pushes keep coming.
TEST(StoreService, TheWalStaysBoundedUnderPushesThatNeverPause) {
  constexpr int CLIENTS = 32;
  constexpr std::uint64_t PUSHES = 125;  // each: 4000 in all, some 40 MiB of WAL frames
  constexpr int CHECKPOINT_PAGES = 100;
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.file("relay.db");
  RelayDb db = open_db(path, clock, 72, 1ULL << 30);
  std::vector<http::Uuid> vaults;
  for (int c = 0; c < CLIENTS; ++c) {
    vaults.push_back(uuid(static_cast<std::uint8_t>(c)));
    ASSERT_TRUE(db.register_token(vaults.back(), "hash"));
  }
  asio::io_context io(2);  // outlives the store, as above
  auto started = StoreService::start(std::move(db), {.readers = 1, .checkpoint_pages = CHECKPOINT_PAGES});
  ASSERT_TRUE(started) << diagnostic(started.error());
  std::shared_ptr<StoreService> store = *started;

  // Each client on a vault of its own, as many devices do: every commit
  // rewrites an index page per vault.
  std::atomic<int> failures{0};
  for (int c = 0; c < CLIENTS; ++c) {
    asio::co_spawn(
        io,
        [&, vault = vaults[static_cast<std::size_t>(c)]]() -> asio::awaitable<void> {
          for (std::uint64_t seq = 1; seq <= PUSHES; ++seq) {
            PushOpsRequest request;
            request.ops.push_back({"device", seq, filled(2048, static_cast<std::uint8_t>(seq))});
            auto accepted = co_await store->push(vault, "hash", request);
            if (!accepted || *accepted != 1) ++failures;
          }
        },
        asio::detached);
  }
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  EXPECT_EQ(failures, 0);
  // Threshold, the frames of the checkpointer's passes and of the groups
  // until the writer's copy: a few times the threshold at most.
  constexpr std::uintmax_t BOUND = 16u * CHECKPOINT_PAGES * 4096;
  EXPECT_LE(std::filesystem::file_size(path + "-wal"), BOUND) << "the WAL never started over";
}

}  // namespace
}  // namespace tarnwick::relay
