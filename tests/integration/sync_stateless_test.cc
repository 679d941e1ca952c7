// Stateless mode through the real binary: a push is handed to the pulls of
// its vault waiting at that moment, and to nobody else.
//
// A pull subscribes some time after its request is sent, and nothing outside
// the process shows when. Pushes that reach no pull are dropped, so the tests
// push until the relay's log says a push reached the waiting pulls
// (push_until_delivered): what a pull then returns is exactly that push.
//
// With TARNWICK_TEST_REDIS set (the redis.* registration), every case of the
// Stateless suite runs against three instances sharing that Redis: vaults are
// registered through the third, pulls wait on the second and pushes go to
// the first, so every record crosses Redis and every token check reads a
// registration that another instance wrote. Log lines are looked for in all
// three.
#include "tests/integration/redis_server.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using Vector = std::map<std::string, std::uint64_t>;

constexpr auto REPLY_LIMIT = 10s;

// Vault ids of this process alone: runs on a shared Redis must not meet.
std::string vault_id(unsigned n) {
  static const unsigned run = 0x8000 | (std::random_device{}() & 0x3fff);
  return fmt::format("1b2c3d4e-5f60-4718-{:04x}-{:012x}", run, n);
}

std::string delivery_line(const std::string& vault, std::size_t ops, std::size_t checkpoints, std::size_t snapshots,
                          std::size_t approvals, std::size_t audits, std::uint64_t wait_ms) {
  return fmt::format(
      "INFO tarnwick_relay: pull_ops vault={} stateless realtime delivery ops={} checkpoints={} snapshots={} "
      "approvals={} audits={} wait_ms={}",
      vault, ops, checkpoints, snapshots, approvals, audits, wait_ms);
}

class Stateless : public ::testing::Test {
 protected:
  // Started by the suite's first test, not in SetUpTestSuite: a relay that
  // fails to start there would make every test a skip, not a failure.
  void SetUp() override {
    if (relays_.empty()) {
      std::vector<std::string> args = {"--mode", "stateless", "--p2p-port", "0"};
      const auto redis = test_redis_uri();
      if (redis) args.insert(args.end(), {"--redis", *redis});
      for (int i = 0; i < (redis ? 3 : 1); ++i) {
        relays_.push_back(std::make_unique<RelayProcess>(RelayProcess::Options{.args = args}));
      }
    }
    relay_ = relays_.front().get();
  }
  static void TearDownTestSuite() {
    relay_ = nullptr;
    relays_.clear();
  }

  // Where pulls wait; a second puller of a vault waits on another instance
  // when there is one.
  static RelayProcess& puller() { return *relays_.at(relays_.size() > 1 ? 1 : 0); }
  static RelayProcess& other_puller() { return *relays_.back(); }
  static RelayProcess& registrar() { return *relays_.back(); }

  // Pulls through puller(), pushes through relay_ (the same relay without Redis).
  static VaultClient fresh_vault() {
    VaultClient client{puller().port(), vault_id(++next_vault_), "device token", relay_->port()};
    EXPECT_EQ((VaultClient{registrar().port(), client.vault, client.token}.register_vault().status), 200);
    return client;
  }
  static std::string all_logs() {
    std::string out;
    for (const auto& relay : relays_) out += relay->stdout_text();
    return out;
  }
  static std::size_t count_lines(const std::string& text) { return lines_with(all_logs(), text).size(); }

  // The relay that takes the pushes (and whose log holds their lines).
  static RelayProcess* relay_;
  static std::vector<std::unique_ptr<RelayProcess>> relays_;
  static std::atomic<unsigned> next_vault_;
};
RelayProcess* Stateless::relay_ = nullptr;
std::vector<std::unique_ptr<RelayProcess>> Stateless::relays_;
std::atomic<unsigned> Stateless::next_vault_{0};

// A batch of every kind, in the order a client might send it.
const Batch EVERY_KIND{
    .ops = {op_json("d1", 2, "[2]"), op_json("d1", 1, "\"hi\""), op_json("d2", 0, "[0]")},
    .checkpoints = {checkpoint_json("d1", 0, "[3]", 2)},
    .snapshots = {snapshot_json("d1", 4, "[4]")},
    .approvals = {approval_json("r", 5, "[5]")},
    .audits = {audit_json("a", 6, "[6]")},
};

TEST_F(Stateless, APushIsDeliveredToTheWaitingPullAsSent) {
  VaultClient client = fresh_vault();
  auto pull = client.pull_pending("wait_ms=20000");
  ASSERT_EQ(push_until_delivered(*relay_, client, EVERY_KIND.json()), 1u);
  auto reply = pull->wait(REPLY_LIMIT);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("content-type"), "application/json");
  PullReply r = parse_pull(reply->body);
  // Nothing is sorted or filtered: push order, seq 0 and timestamp 0 included.
  EXPECT_THAT(r.ops, ElementsAre(rec("d1", 2, {2}), rec("d1", 1, {104, 105}), rec("d2", 0, {0})));
  EXPECT_EQ(r.version_vector, (Vector{{"d1", 2}, {"d2", 0}}));
  EXPECT_THAT(r.checkpoints, ElementsAre(rec("d1", 0, {3}, 2)));
  EXPECT_FALSE(r.checkpoints_has_more);
  EXPECT_THAT(r.snapshots, ElementsAre(rec("d1", 4, {4})));
  EXPECT_THAT(r.approvals, ElementsAre(rec("r", 5, {5})));
  EXPECT_THAT(r.audits, ElementsAre(rec("a", 6, {6})));
  EXPECT_EQ(count_lines(delivery_line(client.vault, 3, 1, 1, 1, 1, 20000)), 1u);
  EXPECT_EQ(count_lines("INFO tarnwick_relay: push_ops vault=" + client.vault +
                        " stateless mode forwarded payloads to 1 active subscriber(s)"),
            1u);
}

TEST_F(Stateless, WithoutAWaitingPullThePushIsAcceptedAndDropped) {
  VaultClient client = fresh_vault();
  HttpReply r = client.push(EVERY_KIND);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"accepted":3})");  // every operation of the batch
  EXPECT_EQ(count_lines("INFO tarnwick_relay: push_ops vault=" + client.vault +
                        " ops=3 checkpoints=1 snapshots=1 approvals=1 audits=1"),
            1u);
  EXPECT_EQ(count_lines("INFO tarnwick_relay: push_ops vault=" + client.vault +
                        " stateless mode forwarded payloads to 0 active subscriber(s)"),
            1u);
  EXPECT_EQ(client.push(Batch{}).body, R"({"accepted":0})");
  // A pull that starts afterwards does not see it.
  auto pull = client.pull_pending("wait_ms=300");
  auto reply = pull->wait(REPLY_LIMIT);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, EMPTY_PULL);
  EXPECT_EQ(count_lines(delivery_line(client.vault, 0, 0, 0, 0, 0, 300)), 1u);
}

TEST_F(Stateless, NumbersAreCarriedAsTheyAre) {
  VaultClient client = fresh_vault();
  const std::uint64_t big = 18446744073709551615ull;
  auto pull = client.pull_pending("wait_ms=20000");
  ASSERT_EQ(push_until_delivered(*relay_, client,
                                 Batch{.ops = {op_json("d", big, "[1]"), op_json("d", 9223372036854775808ull, "[2]")},
                                       .checkpoints = {checkpoint_json("d", big, "[3]", big)}}
                                     .json()),
            1u);
  auto reply = pull->wait(REPLY_LIMIT);
  ASSERT_TRUE(reply.has_value());
  PullReply r = parse_pull(reply->body);
  EXPECT_THAT(r.ops, ElementsAre(rec("d", big, {1}), rec("d", 9223372036854775808ull, {2})));
  EXPECT_EQ(r.version_vector, (Vector{{"d", big}}));
  EXPECT_THAT(r.checkpoints, ElementsAre(rec("d", big, {3}, big)));
}

TEST_F(Stateless, SinceFiltersOperationsOnlyAndCheckpointsOnlyKeepsCheckpoints) {
  const struct {
    const char* name;
    std::string query;
    std::vector<Record> ops;
    Vector version_vector;
    bool checkpoints_only;
  } cases[] = {
      {"no since", "", {rec("d1", 2, {2}), rec("d1", 1, {104, 105}), rec("d2", 0, {0})}, {{"d1", 2}, {"d2", 0}}, false},
      {"empty since delivers seq 0",
       "since=" + url_encode("{}"),
       {rec("d1", 2, {2}), rec("d1", 1, {104, 105}), rec("d2", 0, {0})},
       {{"d1", 2}, {"d2", 0}},
       false},
      {"any map withholds seq 0",
       "since=" + url_encode(R"({"x":1})"),
       {rec("d1", 2, {2}), rec("d1", 1, {104, 105})},
       {{"d1", 2}},
       false},
      {"above the map", "since=" + url_encode(R"({"d1":1})"), {rec("d1", 2, {2})}, {{"d1", 2}}, false},
      {"checkpoint_since does not filter",
       "checkpoint_since=" + url_encode(R"({"d1":100})"),
       {rec("d1", 2, {2}), rec("d1", 1, {104, 105}), rec("d2", 0, {0})},
       {{"d1", 2}, {"d2", 0}},
       false},
      {"checkpoints only", "checkpoints_only=true&checkpoint_since=" + url_encode(R"({"d1":100})"), {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultClient client = fresh_vault();
    auto pull = client.pull_pending(c.query + (c.query.empty() ? "" : "&") + "wait_ms=20000");
    ASSERT_EQ(push_until_delivered(*relay_, client, EVERY_KIND.json()), 1u);
    auto reply = pull->wait(REPLY_LIMIT);
    ASSERT_TRUE(reply.has_value());
    PullReply r = parse_pull(reply->body);
    EXPECT_EQ(r.ops, c.ops);
    EXPECT_EQ(r.version_vector, c.version_vector);
    EXPECT_THAT(r.checkpoints, ElementsAre(rec("d1", 0, {3}, 2)));
    EXPECT_EQ(r.snapshots.size(), c.checkpoints_only ? 0u : 1u);
    EXPECT_EQ(r.approvals.size(), c.checkpoints_only ? 0u : 1u);
    EXPECT_EQ(r.audits.size(), c.checkpoints_only ? 0u : 1u);
    // The line counts operations after the filter and the rest as received.
    EXPECT_EQ(count_lines(delivery_line(client.vault, c.ops.size(), 1, 1, 1, 1, 20000)), 1u) << all_logs();
  }
}

TEST_F(Stateless, AnEmptyPushEndsTheWaitWithEmptyLists) {
  VaultClient client = fresh_vault();
  auto pull = client.pull_pending("wait_ms=20000");
  ASSERT_EQ(push_until_delivered(*relay_, client, R"({"ops":[]})"), 1u);
  auto reply = pull->wait(REPLY_LIMIT);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, EMPTY_PULL);
  EXPECT_EQ(count_lines(delivery_line(client.vault, 0, 0, 0, 0, 0, 20000)), 1u);
}

TEST_F(Stateless, WaitIsClampedAndTheLineReportsTheEffectiveValue) {
  const struct {
    std::string query;
    std::uint64_t effective;
    bool ends_by_itself;  // otherwise a push ends it early
  } cases[] = {
      {"wait_ms=0", 1, true},           {"wait_ms=1", 1, true},
      {"wait_ms=200", 200, true},       {"", 5000, false},
      {"wait_ms=29999", 29999, false},  {"wait_ms=30000", 30000, false},
      {"wait_ms=100000", 30000, false}, {"wait_ms=18446744073709551615", 30000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    VaultClient client = fresh_vault();
    auto pull = client.pull_pending(c.query);
    std::size_t ops = 0;
    if (!c.ends_by_itself) {
      ASSERT_EQ(push_until_delivered(*relay_, client, Batch{.ops = {op_json("d", 1, "[1]")}}.json()), 1u);
      ops = 1;
    }
    auto reply = pull->wait(REPLY_LIMIT);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    if (c.ends_by_itself) {
      EXPECT_EQ(reply->body, EMPTY_PULL);
    }
    EXPECT_EQ(count_lines(delivery_line(client.vault, ops, 0, 0, 0, 0, c.effective)), 1u) << all_logs();
  }
}

TEST_F(Stateless, TwoWaitingPullsBothGetTheWholePush) {
  VaultClient client = fresh_vault();
  const Batch batch{.ops = {op_json("d", 1, "[1]"), op_json("d", 2, "[2]")}, .audits = {audit_json("a", 1, "[3]")}};
  // Both pulls must be subscribed when the push is sent; a push that reaches
  // only one of them ends that one, and the round starts over.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto first = client.pull_pending("wait_ms=20000");
    auto second = VaultClient{other_puller().port(), client.vault, client.token}.pull_pending("wait_ms=20000");
    std::this_thread::sleep_for(20ms);
    const std::size_t reached = push_until_delivered(*relay_, client, batch.json(), 5s);
    if (reached != 2) continue;
    for (auto* pending : {first.get(), second.get()}) {
      auto reply = pending->wait(REPLY_LIMIT);
      ASSERT_TRUE(reply.has_value());
      PullReply r = parse_pull(reply->body);
      EXPECT_THAT(r.ops, ElementsAre(rec("d", 1, {1}), rec("d", 2, {2})));
      EXPECT_THAT(r.audits, ElementsAre(rec("a", 1, {3})));
    }
    EXPECT_EQ(count_lines(delivery_line(client.vault, 2, 0, 0, 0, 1, 20000)), 2u);
    return;
  }
  FAIL() << "no push reached both waiting pulls";
}

TEST_F(Stateless, APullIsNotWokenByAnotherVault) {
  VaultClient a = fresh_vault();
  VaultClient b = fresh_vault();
  auto pull_b = b.pull_pending("wait_ms=20000");
  auto pull_a = a.pull_pending("wait_ms=20000");
  // Two pulls wait, one per vault: a push to A reaches only A's.
  ASSERT_EQ(push_until_delivered(*relay_, a, Batch{.ops = {op_json("da", 1, "[10]")}}.json()), 1u);
  auto reply_a = pull_a->wait(REPLY_LIMIT);
  ASSERT_TRUE(reply_a.has_value());
  EXPECT_THAT(parse_pull(reply_a->body).ops, ElementsAre(rec("da", 1, {10})));
  EXPECT_FALSE(pull_b->wait(200ms).has_value());  // still waiting

  ASSERT_EQ(push_until_delivered(*relay_, b, Batch{.ops = {op_json("db", 1, "[20]")}}.json()), 1u);
  auto reply_b = pull_b->wait(REPLY_LIMIT);
  ASSERT_TRUE(reply_b.has_value());
  EXPECT_THAT(parse_pull(reply_b->body).ops, ElementsAre(rec("db", 1, {20})));
}

TEST_F(Stateless, PushesQueuedBehindTheWakingOneComeMergedInOrder) {
  // The pull merges what is already queued behind the push that woke it. From
  // outside the process nothing can hold a woken pull back while more pushes
  // queue up: it resumes on a worker of its own as soon as the first push is
  // sent, so whether the second push lands in time is up to the scheduler.
  // Each round therefore sends two pushes back to back on one kept-alive
  // connection (handled in order) while a pull waits, and checks the only
  // outcomes the relay may produce: the first push alone, or both merged with
  // the first push's records first in every list. Never the second alone
  // (once the first reached the pull), never reordered, never a mix.
  VaultClient client = fresh_vault();
  const Batch first{.ops = {op_json("d", 1, "[1]"), op_json("d", 2, "[2]")},
                    .checkpoints = {checkpoint_json("d", 1, "[3]")},
                    .audits = {audit_json("a1", 1, "[4]")}};
  const Batch second{.ops = {op_json("e", 1, "[5]")},
                     .checkpoints = {checkpoint_json("e", 1, "[6]")},
                     .snapshots = {snapshot_json("e", 1, "[7]")},
                     .audits = {audit_json("a2", 2, "[8]")}};
  Headers h = client.headers();
  h.emplace_back("content-type", "application/json");
  const std::string target = "/vault/" + client.vault + "/ops";
  const std::string both = request_text("POST", target, h, first.json(), true) +
                           request_text("POST", target, h, second.json(), false);
  int merged = 0, alone = 0;
  for (int round = 0; round < 40 && alone + merged < 8; ++round) {
    SCOPED_TRACE(round);
    auto pull = client.pull_pending("wait_ms=20000");
    std::this_thread::sleep_for(20ms);
    const std::size_t lines_before = forward_counts(*relay_, client.vault).size();
    PendingRequest pushes(relay_->port(), both, 2);
    auto replies = pushes.wait_all(REPLY_LIMIT);
    ASSERT_TRUE(replies.has_value());
    EXPECT_EQ((*replies)[0].body, R"({"accepted":2})");
    EXPECT_EQ((*replies)[1].body, R"({"accepted":1})");
    const auto counts = forward_counts(*relay_, client.vault);
    ASSERT_EQ(counts.size(), lines_before + 2);
    if (counts[lines_before] == 0) {
      // The pull was not waiting yet for the first push; end it and retry.
      if (counts[lines_before + 1] == 0) push_until_delivered(*relay_, client, R"({"ops":[]})");
      ASSERT_TRUE(pull->wait(REPLY_LIMIT).has_value());
      continue;
    }
    auto reply = pull->wait(REPLY_LIMIT);
    ASSERT_TRUE(reply.has_value());
    PullReply r = parse_pull(reply->body);
    const std::vector<Record> first_ops{rec("d", 1, {1}), rec("d", 2, {2})};
    if (r.ops.size() == 2) {
      ++alone;
      EXPECT_EQ(r.ops, first_ops);
      EXPECT_THAT(r.checkpoints, ElementsAre(rec("d", 1, {3})));
      EXPECT_THAT(r.snapshots, IsEmpty());
      EXPECT_THAT(r.audits, ElementsAre(rec("a1", 1, {4})));
      EXPECT_EQ(r.version_vector, (Vector{{"d", 2}}));
    } else {
      ++merged;
      EXPECT_THAT(r.ops, ElementsAre(rec("d", 1, {1}), rec("d", 2, {2}), rec("e", 1, {5})));
      EXPECT_THAT(r.checkpoints, ElementsAre(rec("d", 1, {3}), rec("e", 1, {6})));
      EXPECT_THAT(r.snapshots, ElementsAre(rec("e", 1, {7})));
      EXPECT_THAT(r.audits, ElementsAre(rec("a1", 1, {4}), rec("a2", 2, {8})));
      EXPECT_EQ(r.version_vector, (Vector{{"d", 2}, {"e", 1}}));
      EXPECT_EQ(count_lines(delivery_line(client.vault, 3, 2, 1, 0, 2, 20000)), static_cast<std::size_t>(merged));
    }
  }
  EXPECT_GT(alone + merged, 0) << "no push ever reached the waiting pull";
  RecordProperty("merged", merged);
  RecordProperty("first_alone", alone);
}

TEST_F(Stateless, AClientThatGoesAwayReleasesItsPullAtOnce) {
  VaultClient client = fresh_vault();
  // Two pulls wait: one is walked away from, the other stays. Each pull ends
  // with a delivery line when its wait runs out, so the abandoned pull must
  // never write one: it was ended when its client left, not by its deadline.
  auto abandoned = client.pull_pending("wait_ms=1500");
  auto kept = client.pull_pending("wait_ms=1000");
  const auto sent = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(200ms);
  abandoned->disconnect();

  auto reply = kept->wait(REPLY_LIMIT);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, EMPTY_PULL);
  EXPECT_EQ(count_lines(delivery_line(client.vault, 0, 0, 0, 0, 0, 1000)), 1u);
  std::this_thread::sleep_until(sent + 1500ms + 500ms);
  EXPECT_EQ(count_lines(delivery_line(client.vault, 0, 0, 0, 0, 0, 1500)), 0u) << all_logs();
  // Its receiver is gone: a push reaches nobody.
  EXPECT_EQ(push_counted(*relay_, client, Batch{.ops = {op_json("d", 1, "[1]")}}.json()), 0u);
  EXPECT_EQ(relay_->request("GET", "/health").status, 200);
}

TEST_F(Stateless, OneKeptAliveConnectionCarriesSuccessivePulls) {
  VaultClient client = fresh_vault();
  const std::string target = "/vault/" + client.vault + "/ops?wait_ms=";
  // The second request arrives while the first one waits: the first still
  // runs to its deadline (the connection is not taken for closed), then the
  // second is served, and a push ends it.
  PendingRequest pulls(client.port,
                       request_text("GET", target + "300", client.headers(), {}, true) +
                           request_text("GET", target + "20000", client.headers(), {}, false),
                       2);
  ASSERT_TRUE(puller().wait_for_log(delivery_line(client.vault, 0, 0, 0, 0, 0, 300)));
  ASSERT_EQ(push_until_delivered(*relay_, client, Batch{.ops = {op_json("d", 7, "[7]")}}.json()), 1u);
  auto replies = pulls.wait_all(REPLY_LIMIT);
  ASSERT_TRUE(replies.has_value());
  EXPECT_EQ((*replies)[0].body, EMPTY_PULL);
  EXPECT_THAT(parse_pull((*replies)[1].body).ops, ElementsAre(rec("d", 7, {7})));
  EXPECT_EQ(count_lines(delivery_line(client.vault, 1, 0, 0, 0, 0, 20000)), 1u);
}

TEST_F(Stateless, RefusalsBeforeTheWait) {
  VaultClient client = fresh_vault();
  // Both maps are decoded in this mode too, before the token.
  HttpReply bad = VaultClient{client.port, client.vault, ""}.pull("checkpoint_since=" + url_encode("[1]") +
                                                                  "&wait_ms=20000");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, ::testing::StartsWith(R"({"error":"invalid 'checkpoint_since': )"));
  for (const VaultClient& other :
       {VaultClient{client.port, client.vault, "other"}, VaultClient{client.port, vault_id(999999), client.token}}) {
    HttpReply r = other.pull("wait_ms=20000");  // answered at once
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(other.push(Batch{.ops = {op_json("d", 1, "[1]")}}).status, 401);
  }
  EXPECT_EQ(count_lines("push_ops vault=" + vault_id(999999) + " stateless mode"), 0u);
}

TEST(StatelessRestart, NothingIsWrittenAndRegistrationsVanish) {
  TempDir dir;
  const std::string vault = vault_id(424242);
  for (const char* token : {"first run", "second run"}) {
    SCOPED_TRACE(token);
    RelayProcess relay({.args = {"--mode", "stateless", "--p2p-port", "0", "--db", "kept.db"}, .workdir = dir.path()});
    VaultClient client{relay.port(), vault, token};
    HttpReply r = client.register_vault();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"registered":true})");
    EXPECT_EQ(client.push(Batch{.ops = {op_json("d", 1, "[1]")}}).status, 200);
    EXPECT_THAT(relay.stdout_text(), ::testing::Not(HasSubstr("TTL cleanup complete")));
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("stderr.log", "stdout.log"));
}

}  // namespace
}  // namespace tarnwick::testing
