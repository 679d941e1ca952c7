// Crash consistency of the store through the real binary: 64 clients push
// (so that their pushes share group commits) while the relay is killed with
// SIGKILL at a random moment. After each kill
// the database passes SQLite's integrity check, and once the relay is started
// again on it every push it acknowledged is there on pull, byte for byte, and
// nothing else is (no torn or foreign op). A few rounds on one database, each
// bounded in time.
#include "tests/integration/push_load.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int ROUNDS = 3;
constexpr int VAULTS = 16;
constexpr int DEVICES_PER_VAULT = 4;  // 64 clients
// How long the clients push before the kill, drawn per round.
constexpr milliseconds MIN_LOAD{150};
constexpr milliseconds MAX_LOAD{1500};
constexpr std::uint64_t MAX_OPS_PER_PUSH = 8;
constexpr std::size_t MAX_PAYLOAD = 512;
const std::string TOKEN = "crash-token";

std::string vault_id(int v) { return fmt::format("c0c0c0c0-0000-4000-8000-{:012}", v); }

// PRAGMA integrity_check of the database as the kill left it. It runs on a
// copy of the files, so that the relay's own start recovers the originals.
std::string integrity_check(const std::string& dir) {
  TempDir copy;
  for (const char* name : {"relay.db", "relay.db-wal"}) {
    if (fs::exists(dir + "/" + name)) fs::copy_file(dir + "/" + name, copy.path() + "/" + name);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((copy.path() + "/relay.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    const std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return "cannot open: " + error;
  }
  std::string result;
  char* error = nullptr;
  const int rc = sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int columns, char** values, char**) {
        auto& text = *static_cast<std::string*>(out);
        if (!text.empty()) text += '\n';
        text += columns > 0 && values[0] ? values[0] : "(null)";
        return 0;
      },
      &result, &error);
  if (rc != SQLITE_OK) result = std::string("integrity_check failed: ") + (error ? error : "?");
  sqlite3_free(error);
  sqlite3_close(db);
  return result;
}

std::vector<std::string> all_vaults() {
  std::vector<std::string> out;
  for (int v = 0; v < VAULTS; ++v) out.push_back(vault_id(v));
  return out;
}

TEST(CrashConsistency, AcknowledgedPushesSurviveKill9AndTheDatabaseStaysWhole) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> load_ms(static_cast<int>(MIN_LOAD.count()), static_cast<int>(MAX_LOAD.count()));

  TempDir dir;
  const RelayProcess::Options options{.args = {"--p2p-port", "0", "--max-buffer", "1073741824"}, .workdir = dir.path()};
  std::vector<LoadPusher> clients;
  for (int i = 0; i < VAULTS * DEVICES_PER_VAULT; ++i) {
    clients.push_back(LoadPusher{.index = i,
                                 .vault = vault_id(i / DEVICES_PER_VAULT),
                                 .device = fmt::format("device-{}", i),
                                 .token = TOKEN,
                                 .max_payload = MAX_PAYLOAD,
                                 .max_ops_per_push = MAX_OPS_PER_PUSH});
  }

  std::size_t acked_total = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RelayProcess relay(options);
    if (round == 0) {
      for (int v = 0; v < VAULTS; ++v) {
        ASSERT_EQ((VaultClient{relay.port(), vault_id(v), TOKEN}.register_vault().status), 200);
      }
    } else {
      expect_all_acknowledged(relay.port(), all_vaults(), clients);
    }

    std::atomic<bool> stop{false};
    std::vector<std::size_t> acked_before;
    std::vector<std::thread> threads;
    for (LoadPusher& c : clients) {
      acked_before.push_back(c.acked.size());
      threads.emplace_back([&c, &stop, port = relay.port()] { c.push_until_gone(port, stop); });
    }
    const milliseconds load{load_ms(random)};
    std::this_thread::sleep_for(load);
    relay.kill_now();
    stop = true;
    for (auto& t : threads) t.join();

    std::size_t acked_round = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      acked_round += clients[i].acked.size() - acked_before[i];
      EXPECT_TRUE(clients[i].faults.empty()) << clients[i].device << ": " << clients[i].faults.front();
    }
    acked_total += acked_round;
    std::printf("round %d: killed after %lld ms, %zu ops acknowledged\n", round, static_cast<long long>(load.count()),
                acked_round);
    EXPECT_EQ(integrity_check(dir.path()), "ok");
  }
  EXPECT_GT(acked_total, 0u) << "no push was acknowledged before any kill";

  RelayProcess relay(options);
  expect_all_acknowledged(relay.port(), all_vaults(), clients);
}

}  // namespace
}  // namespace tarnwick::testing
