// Crash consistency of the store through the real binary: 64 clients push
// (so that their pushes share group commits) while the relay is killed with
// SIGKILL at a random moment. After each kill
// the database passes SQLite's integrity check, and once the relay is started
// again on it every push it acknowledged is there on pull, byte for byte, and
// nothing else is (no torn or foreign op). A few rounds on one database, each
// bounded in time.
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
const std::string TOKEN = "crash-token";

std::string vault_id(int v) { return fmt::format("c0c0c0c0-0000-4000-8000-{:012}", v); }

// The payload of one op, made from its identity: any op read back can be
// checked against what was sent, whether or not its push was acknowledged.
std::vector<std::uint8_t> payload_of(int client, std::uint64_t seq) {
  const std::size_t size = 1 + (seq * 7919 + static_cast<std::uint64_t>(client) * 131) % 512;
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seq + i * 13 + static_cast<std::size_t>(client));
  return out;
}

std::string payload_json(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// One device of one vault, pushing batches of ops with rising seqs.
struct Client {
  int index = 0;
  std::string vault;
  std::string device;
  std::uint64_t next_seq = 1;           // never reused, acknowledged or not
  std::vector<std::uint64_t> acked;     // seqs of acknowledged pushes
  std::vector<std::string> faults;      // answers that were not a plain success

  // Pushes until the relay is gone (the connection fails) or `stop`.
  void push_until_gone(unsigned short port, const std::atomic<bool>& stop) {
    const VaultClient client{port, vault, TOKEN};
    while (!stop) {
      const std::uint64_t first = next_seq;
      const std::uint64_t count = 1 + (first * 31 + static_cast<std::uint64_t>(index)) % MAX_OPS_PER_PUSH;
      Batch batch;
      for (std::uint64_t seq = first; seq < first + count; ++seq) {
        batch.ops.push_back(op_json(device, seq, payload_json(payload_of(index, seq))));
      }
      next_seq += count;
      HttpReply reply;
      try {
        reply = client.push(batch);
      } catch (const std::exception&) {
        return;  // killed before it answered: this push may or may not be stored
      }
      if (reply.status != 200 || reply.body != fmt::format(R"({{"accepted":{}}})", count)) {
        faults.push_back(fmt::format("push of seqs {}..{}: {} {}", first, first + count - 1, reply.status, reply.body));
        return;
      }
      for (std::uint64_t seq = first; seq < first + count; ++seq) acked.push_back(seq);
    }
  }
};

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

// Every acknowledged op of every client is on the pull with its payload; every
// op there is one a client sent; the version vector is each device's highest seq.
void expect_all_acknowledged(const RelayProcess& relay, const std::vector<Client>& clients) {
  for (int v = 0; v < VAULTS; ++v) {
    SCOPED_TRACE("vault " + vault_id(v));
    const PullReply pulled = VaultClient{relay.port(), vault_id(v), TOKEN}.pull_records();
    std::map<std::string, const Client*> by_device;
    for (const Client& c : clients) {
      if (c.vault == vault_id(v)) by_device[c.device] = &c;
    }
    std::map<std::pair<std::string, std::uint64_t>, const Record*> stored;
    std::map<std::string, std::uint64_t> highest;
    for (const Record& op : pulled.ops) {
      const auto client = by_device.find(op.id);
      ASSERT_NE(client, by_device.end()) << "an op of unknown device " << op.id;
      EXPECT_LT(op.number, client->second->next_seq) << op.id << " seq " << op.number << " was never sent";
      EXPECT_EQ(op.payload, payload_of(client->second->index, op.number)) << op.id << " seq " << op.number;
      EXPECT_TRUE(stored.emplace(std::pair(op.id, op.number), &op).second) << op.id << " seq " << op.number << " twice";
      highest[op.id] = std::max(highest[op.id], op.number);
    }
    for (const auto& [device, client] : by_device) {
      std::size_t missing = 0;
      for (std::uint64_t seq : client->acked) missing += stored.count({device, seq}) == 0;
      EXPECT_EQ(missing, 0u) << device << ": acknowledged ops missing after the kill";
    }
    EXPECT_EQ(pulled.version_vector, highest);
  }
}

TEST(CrashConsistency, AcknowledgedPushesSurviveKill9AndTheDatabaseStaysWhole) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> load_ms(static_cast<int>(MIN_LOAD.count()), static_cast<int>(MAX_LOAD.count()));

  TempDir dir;
  const RelayProcess::Options options{.args = {"--p2p-port", "0", "--max-buffer", "1073741824"},
                                      .workdir = dir.path()};
  std::vector<Client> clients;
  for (int i = 0; i < VAULTS * DEVICES_PER_VAULT; ++i) {
    clients.push_back(Client{.index = i, .vault = vault_id(i / DEVICES_PER_VAULT), .device = fmt::format("device-{}", i)});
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
      expect_all_acknowledged(relay, clients);
    }

    std::atomic<bool> stop{false};
    std::vector<std::size_t> acked_before;
    std::vector<std::thread> threads;
    for (Client& c : clients) {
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
  expect_all_acknowledged(relay, clients);
}

}  // namespace
}  // namespace tarnwick::testing
