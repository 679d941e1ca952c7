// What keeps one host from filling the store or the pairing table, through
// the real binary: the per-address budgets (429 with Retry-After to that
// address only, 127.0.0.2 standing for another client), --max-stored-bytes
// and --min-free-disk (507 for registrations and pushes while pulls,
// pairing and health go on), a full disk's errors logged once per 10 s, and
// that with the defaults a device repeating its calls is never refused.
// The small file systems are tmpfs mounts the test makes (root only).
#include "tests/integration/metrics_scrape.h"
#include "tests/integration/redis_server.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string STORAGE_FULL = R"({"error":"relay storage full"})";
const std::string OTHER_CLIENT = "127.0.0.2";

std::string vault_id(unsigned n) { return fmt::format("5e4d3c2b-1a09-4f8e-8d7c-{:012x}", n); }

std::string one_op(std::uint64_t seq, std::size_t payload_bytes) {
  return Batch{.ops = {op_json("d", seq, bytes_json(payload_bytes))}}.json();
}

// A pairing session opened for `client`'s vault from its address.
HttpReply create_session(const VaultClient& client) {
  const std::string body = fmt::format(
      R"({{"vault_id":"{}","host_device_id":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","host_spake_msg_b64":"{}",)"
      R"("challenge_b64":"{}","ttl_ms":300000}})",
      client.vault, b64(32), b64(32));
  Headers headers = client.headers();
  headers.emplace_back("content-type", "application/json");
  return http_request(client.port, "POST", "/pair/sessions", headers, body, client.source);
}

// A tmpfs of `bytes` mounted on a fresh directory while it lives; skips the
// test where mounting is not allowed (not root).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::uint64_t bytes) : path_(make_temp_dir()) {
    const std::string options = fmt::format("size={},mode=0700", bytes);
    if (::mount("tarnwick-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (error_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string error_;
};

#define TARNWICK_NEED_MOUNT(fs) \
  if (!(fs).mounted()) GTEST_SKIP() << "cannot mount a tmpfs (root only): " << (fs).error()

// A relay with its metrics on a port of their own.
struct MeteredRelay {
  explicit MeteredRelay(std::vector<std::string> args)
      : relay(RelayProcess::Options{.args = with_metrics(std::move(args))}),
        metrics_port(metrics_port_from_log(relay)) {}
  static std::vector<std::string> with_metrics(std::vector<std::string> args) {
    args.insert(args.end(), {"--metrics-listen", "127.0.0.1:0", "--p2p-port", "0"});
    return args;
  }
  Scrape scrape() const { return scrape_metrics(metrics_port); }

  RelayProcess relay;
  unsigned short metrics_port;
};

TEST(StorageLimits, MaxStoredBytesRefusesRegistrationsAndPushesWhilePullsPairingAndHealthGoOn) {
  MeteredRelay m({"--max-stored-bytes", "1000"});
  VaultClient client{m.relay.port(), vault_id(1), "tok-1"};
  ASSERT_EQ(client.register_vault().status, 200);
  ASSERT_EQ(client.push(one_op(1, 600)).status, 200);

  auto over = client.push(one_op(2, 401));
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(over.header("content-type"), "application/json");
  EXPECT_EQ(over.body, STORAGE_FULL);
  ASSERT_EQ(client.push(one_op(3, 400)).status, 200) << "up to the maximum exactly";
  // Reached: nothing more, not even a vault without payloads.
  EXPECT_EQ(client.push(one_op(4, 1)).body, STORAGE_FULL);
  auto registration = VaultClient{m.relay.port(), vault_id(2), "tok-2"}.register_vault();
  EXPECT_EQ(registration.status, 507);
  EXPECT_EQ(registration.body, STORAGE_FULL);

  PullReply pulled = client.pull_records();
  ASSERT_EQ(pulled.ops.size(), 2u);
  EXPECT_EQ(pulled.ops[0].payload.size(), 600u);
  EXPECT_EQ(pulled.ops[1].payload.size(), 400u);
  EXPECT_EQ(m.relay.request("GET", "/health").status, 200);
  EXPECT_EQ(create_session(client).status, 200);

  const Scrape scrape = m.scrape();
  EXPECT_EQ(scrape.value("tarnwick_relay_storage_refused_total", {{"reason", "max_stored_bytes"}}), 3);
  EXPECT_EQ(scrape.value("tarnwick_relay_storage_refused_total", {{"reason", "min_free_disk"}}), 0);
  EXPECT_EQ(scrape.value("tarnwick_relay_max_stored_bytes"), 1000);
  EXPECT_EQ(scrape.value("tarnwick_relay_stored_bytes"), 1000);
}

TEST(StorageLimits, BelowMinFreeDiskRegistrationsAndPushesAnswer507WhilePullsPairingAndHealthGoOn) {
  constexpr std::uint64_t MiB = 1 << 20;
  SmallFileSystem disk(16 * MiB);
  TARNWICK_NEED_MOUNT(disk);
  MeteredRelay m({"--db", disk.file("relay.db"), "--min-free-disk", std::to_string(8 * MiB)});
  VaultClient client{m.relay.port(), vault_id(3), "tok-3"};
  ASSERT_EQ(client.register_vault().status, 200);

  // 512 KiB a push: the floor is met long before the disk is full.
  std::uint64_t stored = 0;
  HttpReply refused;
  for (std::uint64_t seq = 1; seq <= 32; ++seq) {
    HttpReply reply = client.push(one_op(seq, 512 * 1024));
    if (reply.status != 200) {
      refused = reply;
      break;
    }
    stored = seq;
  }
  ASSERT_EQ(refused.status, 507) << refused.body;
  EXPECT_EQ(refused.body, STORAGE_FULL);
  EXPECT_GE(stored, 1u);
  EXPECT_EQ((VaultClient{m.relay.port(), vault_id(4), "tok-4"}.register_vault().body), STORAGE_FULL);

  EXPECT_EQ(client.pull_records().ops.size(), stored);
  EXPECT_EQ(m.relay.request("GET", "/health").status, 200);
  EXPECT_EQ(create_session(client).status, 200);
  EXPECT_THAT(m.relay.stdout_text(), Not(HasSubstr("database error")));

  const Scrape scrape = m.scrape();
  EXPECT_EQ(scrape.value("tarnwick_relay_storage_refused_total", {{"reason", "min_free_disk"}}), 2);
  EXPECT_EQ(scrape.value("tarnwick_relay_min_free_disk_bytes"), 8 * MiB);
  EXPECT_GT(scrape.value("tarnwick_relay_free_disk_bytes"), 0);
  EXPECT_LT(scrape.value("tarnwick_relay_free_disk_bytes"), 8 * MiB + 512 * 1024);
}

TEST(StorageLimits, AFullDiskFailingEveryPushIsLoggedOncePerTenSecondsWithACount) {
  SmallFileSystem disk(1 << 20);
  TARNWICK_NEED_MOUNT(disk);
  // No floor: the disk itself runs full.
  RelayProcess relay({.args = {"--db", disk.file("relay.db"), "--min-free-disk", "0", "--p2p-port", "0"}});
  VaultClient client{relay.port(), vault_id(5), "tok-5"};
  ASSERT_EQ(client.register_vault().status, 200);
  const std::string line = "database error: ";

  int failed = 0;
  std::chrono::steady_clock::time_point first_failure;
  for (std::uint64_t seq = 1; seq <= 60; ++seq) {
    if (client.push(one_op(seq, 50000)).status == 500) {
      if (failed++ == 0) first_failure = std::chrono::steady_clock::now();
    }
  }
  ASSERT_GE(failed, 10) << "the disk never ran full";
  const auto elapsed = std::chrono::steady_clock::now() - first_failure;
  ASSERT_TRUE(relay.wait_for_log(line));
  const auto lines = lines_with(relay.stdout_text(), line);
  ASSERT_LT(elapsed, 9s) << "too slow to tell one line from several";
  EXPECT_EQ(lines.size(), 1u) << relay.stdout_text();

  // The next one after the interval says how many were held back.
  std::this_thread::sleep_until(first_failure + 10500ms);
  EXPECT_EQ(client.push(one_op(1000, 50000)).status, 500);
  const std::string counted = fmt::format(" ({} more like it since the last report)", failed - 1);
  EXPECT_TRUE(relay.wait_for_log(counted)) << relay.stdout_text();
  const auto after = lines_with(relay.stdout_text(), line);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_THAT(after[0], HasSubstr("database error: database or disk is full"));
  EXPECT_THAT(after[1], HasSubstr(counted));
}

// The answer of a budget spent: its status, text and a Retry-After of at
// most `longest` seconds.
void expect_rate_limited(const HttpReply& reply, const std::string& text, int longest) {
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, fmt::format(R"({{"error":"{}"}})", text));
  const std::string retry = reply.header("retry-after");
  ASSERT_TRUE(std::regex_match(retry, std::regex("[1-9][0-9]*"))) << "Retry-After: " << retry;
  EXPECT_LE(std::stoi(retry), longest);
}

TEST(RateLimits, EachBudgetAnswers429WithRetryAfterToItsAddressAlone) {
  MeteredRelay m(
      {"--registrations-per-ip", "2/1h", "--push-bytes-per-ip", "1000/1h", "--pair-sessions-per-ip", "2/1h"});
  const unsigned short port = m.relay.port();
  VaultClient first{port, vault_id(10), "tok-10"};
  VaultClient second{port, vault_id(11), "tok-11"};
  VaultClient third{port, vault_id(12), "tok-12"};
  VaultClient third_elsewhere{port, vault_id(12), "tok-12", 0, OTHER_CLIENT};

  // Registrations: a vault bound again costs nothing, even once the budget
  // is spent; another address has a budget of its own.
  ASSERT_EQ(first.register_vault().status, 200);
  ASSERT_EQ(first.register_vault().body, R"({"registered":false})");
  ASSERT_EQ(second.register_vault().status, 200);
  expect_rate_limited(third.register_vault(), "too many vault registrations from this address; retry later", 1800);
  EXPECT_EQ(first.register_vault().body, R"({"registered":false})");
  EXPECT_EQ(third_elsewhere.register_vault().body, R"({"registered":true})");

  // Pushed bytes: the budget to the byte; a push refused by the store
  // gives its bytes back.
  ASSERT_EQ(first.push(one_op(1, 600)).status, 200);
  expect_rate_limited(first.push(one_op(2, 401)), "too many payload bytes pushed from this address; retry later", 3600);
  ASSERT_EQ(second.push(one_op(1, 400)).status, 200);
  expect_rate_limited(first.push(one_op(3, 1)), "too many payload bytes pushed from this address; retry later", 4);
  VaultClient wrong_token_elsewhere{port, vault_id(12), "not-its-token", 0, OTHER_CLIENT};
  EXPECT_EQ(wrong_token_elsewhere.push(one_op(1, 900)).status, 401);
  EXPECT_EQ(third_elsewhere.push(one_op(1, 900)).status, 200);

  // Pairing sessions.
  ASSERT_EQ(create_session(first).status, 200);
  ASSERT_EQ(create_session(second).status, 200);
  expect_rate_limited(create_session(first), "too many pairing sessions opened from this address; retry later", 1800);
  EXPECT_EQ(create_session(third_elsewhere).status, 200);

  // Reads are never counted.
  EXPECT_EQ(first.pull_records().ops.size(), 1u);
  EXPECT_EQ(m.relay.request("GET", "/health").status, 200);

  const Scrape scrape = m.scrape();
  EXPECT_EQ(scrape.value("tarnwick_relay_rate_limited_total", {{"limit", "registrations"}}), 1);
  EXPECT_EQ(scrape.value("tarnwick_relay_rate_limited_total", {{"limit", "push_bytes"}}), 2);
  EXPECT_EQ(scrape.value("tarnwick_relay_rate_limited_total", {{"limit", "pair_sessions"}}), 1);
}

// The defaults against a device that does what devices do, as fast as the
// relay answers: its registrations bind nothing new after the first, and
// its pushes and pulls stay far below what one address may.
TEST(RateLimits, WithTheDefaultsADeviceThatRegistersPushesAndPullsInALoopIsNeverRefused) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  VaultClient device{relay.port(), vault_id(20), "tok-20"};
  std::map<int, int> statuses;
  for (std::uint64_t seq = 1; seq <= 600; ++seq) {
    statuses[device.register_vault().status]++;
    statuses[device.push(one_op(seq, 1024)).status]++;
    statuses[device.pull(fmt::format("since={}", url_encode(fmt::format(R"({{"d":{}}})", seq - 1)))).status]++;
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 1800}}));
}

// One host registering vaults and filling them as fast as it can, on a
// disk it could fill in a second: with the defaults its budget runs out long
// before the disk, and a client at another address keeps its pull of a 2 MB
// vault, its pushes and /health.
TEST(RateLimits, OneAddressFillingTheStoreLeavesAnotherAddressItsPullsPushesAndHealth) {
  SmallFileSystem disk(256 << 20);
  TARNWICK_NEED_MOUNT(disk);
  RelayProcess relay({.args = {"--db", disk.file("relay.db"), "--p2p-port", "0"}});
  VaultClient other{relay.port(), vault_id(40), "tok-40", 0, OTHER_CLIENT};
  ASSERT_EQ(other.register_vault().status, 200);
  for (std::uint64_t seq = 1; seq <= 4; ++seq) ASSERT_EQ(other.push(one_op(seq, 500000)).status, 200);

  const std::string mib = "\"" + std::string((1 << 20) - 64, 'A') + "\"";
  std::atomic<bool> stop{false};
  std::vector<std::map<std::string, int>> answers(8);  // per worker
  std::vector<std::thread> attack;
  for (unsigned w = 0; w < answers.size(); ++w) {
    attack.emplace_back([&, w] {
      for (unsigned n = 0; n < 1000 && !stop; ++n) {
        VaultClient vault{relay.port(), vault_id(1000 + w * 1000 + n), "attacker"};
        const int registered = vault.register_vault().status;
        ++answers[w][fmt::format("register {}", registered)];
        for (std::uint64_t seq = 1; registered == 200 && seq <= 10 && !stop; ++seq) {
          const int pushed = vault.push(Batch{.ops = {op_json("d", seq, mib)}}.json()).status;
          ++answers[w][fmt::format("push {}", pushed)];
          if (pushed != 200) break;
        }
      }
    });
  }
  std::map<std::string, int> seen;
  for (std::uint64_t round = 1; round <= 10; ++round) {
    std::this_thread::sleep_for(200ms);
    HttpReply pulled = other.pull();
    ++seen[fmt::format("pull {}", pulled.status)];
    if (pulled.status == 200) EXPECT_EQ(parse_pull(pulled.body).ops.size(), 3 + round);
    ++seen[fmt::format("push {}", other.push(one_op(4 + round, 100)).status)];
    ++seen[fmt::format("health {}", relay.request("GET", "/health").status)];
  }
  stop = true;
  for (auto& t : attack) t.join();
  std::map<std::string, int> attacker;
  for (const auto& worker : answers) {
    for (const auto& [answer, count] : worker) attacker[answer] += count;
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"health 200", 10}, {"pull 200", 10}, {"push 200", 10}}))
      << ::testing::PrintToString(attacker);
  EXPECT_GT(attacker["push 429"] + attacker["register 429"], 0) << ::testing::PrintToString(attacker);
  EXPECT_LE(attacker["push 200"], 64) << "no more than the default 64 MiB budget";
}

// With --redis the budgets are the cluster's: a host spreading its
// requests over the instances meets one budget.
TEST(RedisRateLimits, InstancesOnOneRedisShareEachAddressBudget) {
  if (!test_redis_uri()) GTEST_SKIP() << TEST_REDIS_ENV << " is not set (ctest sets it)";
  RedisServer redis;  // of its own: the budgets of 127.0.0.1 are this test's alone
  const std::vector<std::string> args = {"--redis", redis.uri(),           "--p2p-port", "0", "--registrations-per-ip",
                                         "2/1h",    "--push-bytes-per-ip", "1000/1h"};
  RelayProcess a({.args = args});
  RelayProcess b({.args = args});
  VaultClient on_a{a.port(), vault_id(30), "tok-30"};
  VaultClient on_b{b.port(), vault_id(31), "tok-31"};
  ASSERT_EQ(on_a.register_vault().status, 200);
  ASSERT_EQ(on_b.register_vault().status, 200);
  for (const RelayProcess* relay : {&a, &b}) {
    SCOPED_TRACE(relay == &a ? "through the first" : "through the second");
    expect_rate_limited(VaultClient{relay->port(), vault_id(32), "tok-32"}.register_vault(),
                        "too many vault registrations from this address; retry later", 1800);
  }
  EXPECT_EQ((VaultClient{b.port(), vault_id(32), "tok-32", 0, OTHER_CLIENT}.register_vault().status), 200);

  ASSERT_EQ(on_a.push(one_op(1, 600)).status, 200);
  expect_rate_limited(on_b.push(one_op(1, 401)), "too many payload bytes pushed from this address; retry later", 4);
  EXPECT_EQ(on_b.push(one_op(1, 400)).status, 200);
}

}  // namespace
}  // namespace tarnwick::testing
