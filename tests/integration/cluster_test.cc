// Three relay instances on one PostgreSQL database and one key file, through
// the real binary: what one instance stores the others serve, registrations
// and the per-vault quota hold across instances under concurrent requests,
// and an instance killed under load loses no acknowledged push.
#include "tests/integration/postgres_database.h"
#include "tests/integration/relay_cluster.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace tarnwick::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string UNAUTHORIZED = R"({"error":"missing or invalid auth token"})";
const std::string TOO_LARGE = R"({"error":"vault buffer limit exceeded"})";
const std::string REGISTERED_NEW = R"({"registered":true})";
const std::string REGISTERED_AGAIN = R"({"registered":false})";

std::string vault_id(unsigned n) { return fmt::format("7a6b5c4d-3e2f-4a1b-8c9d-{:012x}", n); }
std::string accepted(std::uint64_t n) { return fmt::format(R"({{"accepted":{}}})", n); }

std::string since_query(const std::map<std::string, std::uint64_t>& since) {
  std::string json;
  for (const auto& [device, seq] : since) json += fmt::format(R"({}"{}":{})", json.empty() ? "" : ",", device, seq);
  return "since=" + url_encode("{" + json + "}");
}

// A payload as JSON and as the bytes pull gives back.
struct Payload {
  std::string json;
  std::vector<std::uint8_t> bytes;
};

Payload every_byte_value() {
  Payload p{"[", {}};
  for (unsigned b = 0; b < 256; ++b) {
    p.json += (b ? "," : "") + std::to_string(b);
    p.bytes.push_back(static_cast<std::uint8_t>(b));
  }
  p.json += "]";
  return p;
}

// Runs `requests` at once (as far as threads allow) and returns their
// replies in order; each must come within 30 s.
std::vector<HttpReply> all_at_once(const std::vector<std::function<HttpReply()>>& requests) {
  std::atomic<bool> go{false};
  std::vector<std::future<HttpReply>> futures;
  for (const auto& request : requests) {
    futures.push_back(std::async(std::launch::async, [&go, request] {
      while (!go.load()) std::this_thread::yield();
      return request();
    }));
  }
  go = true;
  std::vector<HttpReply> replies;
  for (auto& f : futures) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("a request got no reply within 30 s");
    }
    replies.push_back(f.get());
  }
  return replies;
}

TEST(PostgresCluster, WhatOneInstanceStoresEveryInstanceServesBitForBit) {
  PostgresDatabase db(required_test_postgres_uri());
  RelayCluster cluster({.database_uri = db.uri()});
  const std::string vault = vault_id(1);
  std::vector<VaultClient> via;
  for (std::size_t i = 0; i < cluster.size(); ++i) via.push_back(VaultClient{cluster[i].port(), vault, "tok"});

  // One registration, seen by all.
  ASSERT_EQ(via[0].register_vault().body, REGISTERED_NEW);
  EXPECT_EQ(via[1].register_vault().body, REGISTERED_AGAIN);
  EXPECT_EQ((VaultClient{cluster[2].port(), vault, "other"}.register_vault().body), UNAUTHORIZED);
  EXPECT_EQ((VaultClient{cluster[1].port(), vault, "other"}.push(Batch{}).body), UNAUTHORIZED);

  const Payload all = every_byte_value();
  const Batch batch{
      .ops = {op_json("d1", 2, "[]"), op_json("d1", 1, all.json), op_json("d2", 7, "\"text\"")},
      .checkpoints = {checkpoint_json("d1", 10, "[1,2]", 3), checkpoint_json("d2", 11, bytes_json(70000, 200), 9)},
      .snapshots = {snapshot_json("d1", 3, "[3]"), snapshot_json("d1", 4, all.json)},
      .approvals = {approval_json("r1", 5, "[5]"), approval_json("r2", 6, "[6]")},
      .audits = {audit_json("a1", 8, "[8]"), audit_json("a2", 9, all.json)},
  };
  HttpReply pushed = via[0].push(batch);
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(pushed.body, accepted(3));

  for (std::size_t i = 0; i < via.size(); ++i) {
    SCOPED_TRACE(fmt::format("pulled through instance {}", i));
    PullReply r = via[i].pull_records();
    EXPECT_EQ(r.version_vector, (std::map<std::string, std::uint64_t>{{"d1", 3}, {"d2", 9}}));
    EXPECT_THAT(r.ops, ElementsAre(rec("d1", 1, all.bytes), rec("d1", 2, {}), rec("d2", 7, {'t', 'e', 'x', 't'})));
    EXPECT_THAT(r.checkpoints, ElementsAre(rec("d1", 10, {1, 2}, 3), rec("d2", 11, filled(70000, 200), 9)));
    EXPECT_FALSE(r.checkpoints_has_more);
    EXPECT_THAT(r.snapshots, ElementsAre(rec("d1", 4, all.bytes)));
    EXPECT_THAT(r.approvals, ElementsAre(rec("r2", 6, {6}), rec("r1", 5, {5})));
    EXPECT_THAT(r.audits, ElementsAre(rec("a2", 9, all.bytes), rec("a1", 8, {8})));
  }

  // The duplicate and newest-approval rules hold across instances.
  EXPECT_EQ(via[1].push(Batch{.ops = {op_json("d1", 1, "[9]"), op_json("d1", 4, "[4]")}}).body, accepted(1));
  EXPECT_EQ(via[2].push(Batch{.approvals = {approval_json("r1", 7, "[7]")}}).body, accepted(0));
  EXPECT_EQ(via[1].push(Batch{.approvals = {approval_json("r2", 5, "[0]")}}).body, accepted(0));
  PullReply later = via[0].pull_records(since_query({{"d1", 2}, {"d2", 7}}));
  EXPECT_THAT(later.ops, ElementsAre(rec("d1", 4, {4})));
  EXPECT_EQ(later.version_vector, (std::map<std::string, std::uint64_t>{{"d1", 4}, {"d2", 9}}));
  EXPECT_THAT(later.approvals, ElementsAre(rec("r1", 7, {7}), rec("r2", 6, {6})));
}

// Of simultaneous first registrations of one vault through three instances
// exactly one creates it; with the same token the others are told it exists,
// with other tokens they are refused.
TEST(PostgresCluster, SimultaneousRegistrationsHaveExactlyOneWinner) {
  PostgresDatabase db(required_test_postgres_uri());
  RelayCluster cluster({.database_uri = db.uri()});
  constexpr int CLAIMANTS = 9;  // three through each instance
  constexpr unsigned ROUNDS = 5;
  for (const bool same_token : {true, false}) {
    for (unsigned round = 0; round < ROUNDS; ++round) {
      SCOPED_TRACE(fmt::format("{} tokens, round {}", same_token ? "same" : "different", round));
      const std::string vault = vault_id(100 + round + (same_token ? 0 : ROUNDS));
      auto token = [&](int i) { return same_token ? std::string("shared") : fmt::format("claimant {}", i); };
      std::vector<std::function<HttpReply()>> claims;
      for (int i = 0; i < CLAIMANTS; ++i) {
        claims.push_back([&, i] { return VaultClient{cluster[i % 3].port(), vault, token(i)}.register_vault(); });
      }
      const std::vector<HttpReply> replies = all_at_once(claims);
      int winner = -1;
      for (int i = 0; i < CLAIMANTS; ++i) {
        SCOPED_TRACE(fmt::format("claimant {}", i));
        const HttpReply& r = replies[i];
        if (r.body == REGISTERED_NEW) {
          EXPECT_EQ(r.status, 200);
          EXPECT_EQ(winner, -1) << "two winners";
          winner = i;
        } else if (same_token) {
          EXPECT_EQ(r.status, 200);
          EXPECT_EQ(r.body, REGISTERED_AGAIN);
        } else {
          EXPECT_EQ(r.status, 401);
          EXPECT_EQ(r.body, UNAUTHORIZED);
        }
      }
      ASSERT_NE(winner, -1);
      // The winner's token opens the vault everywhere, a loser's nowhere.
      for (std::size_t i = 0; i < cluster.size(); ++i) {
        EXPECT_EQ((VaultClient{cluster[i].port(), vault, token(winner)}.push(Batch{}).status), 200);
        if (!same_token) {
          EXPECT_EQ((VaultClient{cluster[i].port(), vault, token((winner + 1) % CLAIMANTS)}.push(Batch{}).status), 401);
        }
      }
      std::size_t created = 0;
      for (std::size_t i = 0; i < cluster.size(); ++i) {
        created += lines_with(cluster[i].stdout_text(), "vault " + vault + " registered (new=true)").size();
      }
      EXPECT_EQ(created, 1u);
    }
  }
}

// 30 pushes at once through three instances into a vault that holds only
// some of them: those answered 200 are stored, those answered 413 are not,
// the total stays within the limit, and every refused push would have
// exceeded it on top of what was stored (stored totals only grow).
TEST(PostgresCluster, SimultaneousPushesAtTheQuotaBoundaryStoreExactlyWhatFits) {
  constexpr std::uint64_t MAX_BUFFER = 1000;
  PostgresDatabase db(required_test_postgres_uri());
  RelayCluster cluster({.database_uri = db.uri(), .args = {"--max-buffer", std::to_string(MAX_BUFFER)}});
  constexpr int PUSHES = 30;
  struct Case {
    const char* name;
    std::function<std::size_t(int)> size;  // payload bytes of push i
    bool mixed_kinds;                      // ops only, or every kind in turn
  };
  const Case cases[] = {
      {"ops of 100 bytes", [](int) { return std::size_t{100}; }, false},
      {"every kind, 40 to 127 bytes", [](int i) { return std::size_t(40 + 3 * i); }, true},
  };
  unsigned next_vault = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vault = vault_id(++next_vault);
    ASSERT_EQ((VaultClient{cluster[0].port(), vault, "tok"}.register_vault().status), 200);
    // Push i stores one record that names i.
    auto batch_of = [&](int i) {
      const std::string payload = bytes_json(c.size(i), static_cast<unsigned>(i));
      const std::string id = fmt::format("p{:02}", i);
      switch (c.mixed_kinds ? i % 5 : 0) {
        case 0: return Batch{.ops = {op_json("d", static_cast<std::uint64_t>(i + 1), payload)}};
        case 1: return Batch{.checkpoints = {checkpoint_json(id, 1, payload)}};
        case 2: return Batch{.snapshots = {snapshot_json(id, 1, payload)}};
        case 3: return Batch{.approvals = {approval_json(id, 1, payload)}};
        default: return Batch{.audits = {audit_json(id, 1, payload)}};
      }
    };
    std::vector<std::function<HttpReply()>> pushes;
    for (int i = 0; i < PUSHES; ++i) {
      pushes.push_back([&, i] { return VaultClient{cluster[i % 3].port(), vault, "tok"}.push(batch_of(i)); });
    }
    const std::vector<HttpReply> replies = all_at_once(pushes);

    std::uint64_t stored_bytes = 0;
    std::vector<int> refused;
    std::vector<Record> expected_ops, expected_checkpoints, expected_snapshots, expected_approvals, expected_audits;
    for (int i = 0; i < PUSHES; ++i) {
      SCOPED_TRACE(fmt::format("push {}", i));
      const HttpReply& r = replies[i];
      if (r.status == 413) {
        EXPECT_EQ(r.body, TOO_LARGE);
        refused.push_back(i);
        continue;
      }
      ASSERT_EQ(r.status, 200) << r.body;
      stored_bytes += c.size(i);
      const std::vector<std::uint8_t> bytes = filled(c.size(i), static_cast<std::uint8_t>(i));
      const std::string id = fmt::format("p{:02}", i);
      switch (c.mixed_kinds ? i % 5 : 0) {
        case 0:
          EXPECT_EQ(r.body, accepted(1));
          expected_ops.push_back(rec("d", static_cast<std::uint64_t>(i + 1), bytes));
          break;
        case 1: expected_checkpoints.push_back(rec(id, 1, bytes)); break;
        case 2: expected_snapshots.push_back(rec(id, 1, bytes)); break;
        case 3: expected_approvals.push_back(rec(id, 1, bytes)); break;
        default: expected_audits.push_back(rec(id, 1, bytes)); break;
      }
      if (c.mixed_kinds && i % 5 != 0) {
        EXPECT_EQ(r.body, accepted(0));
      }
    }
    EXPECT_LE(stored_bytes, MAX_BUFFER);
    EXPECT_FALSE(refused.empty());
    for (int i : refused) EXPECT_GT(stored_bytes + c.size(i), MAX_BUFFER) << "push " << i << " would have fit";

    // Equal keys come back in the order pushed here: by device or id, then number.
    auto by_id = [](std::vector<Record> v) {
      std::sort(v.begin(), v.end(), [](const Record& a, const Record& b) { return a.id < b.id; });
      return v;
    };
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      SCOPED_TRACE(fmt::format("pulled through instance {}", i));
      PullReply r = VaultClient{cluster[i].port(), vault, "tok"}.pull_records();
      EXPECT_EQ(r.ops, expected_ops);
      EXPECT_EQ(r.checkpoints, by_id(expected_checkpoints));
      EXPECT_EQ(r.snapshots, by_id(expected_snapshots));
      EXPECT_EQ(by_id(r.approvals), by_id(expected_approvals));  // equal updated_at: no defined order
      EXPECT_EQ(by_id(r.audits), by_id(expected_audits));
    }
    // Full: nothing more gets in through any instance.
    const std::uint64_t room = MAX_BUFFER - stored_bytes;
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      EXPECT_EQ((VaultClient{cluster[i].port(), vault, "tok"}
                     .push(Batch{.ops = {op_json("e", 1, bytes_json(room + 1))}})
                     .body),
                TOO_LARGE);
    }
  }
}

// Six clients push through three instances; one instance is killed with
// SIGKILL in the middle. Every push that was answered 200 is stored with its
// payload, a batch is stored whole or not at all, and an instance started in
// place of the killed one serves the same records and takes pushes.
TEST(PostgresCluster, KilledInstanceLosesNoAcknowledgedPush) {
  PostgresDatabase db(required_test_postgres_uri());
  RelayCluster cluster({.database_uri = db.uri()});
  const std::string vault = vault_id(300);
  ASSERT_EQ((VaultClient{cluster[0].port(), vault, "tok"}.register_vault().status), 200);
  constexpr std::size_t CLIENTS = 6;  // client i pushes through instance i % 3
  std::vector<unsigned short> ports;
  for (std::size_t i = 0; i < CLIENTS; ++i) ports.push_back(cluster[i % 3].port());

  PushLoad load(ports, vault, "tok", 5000);
  ASSERT_TRUE(wait_until([&] { return load.acknowledged() >= 60; }, std::chrono::seconds(60)));
  const std::vector<PushLoad::Client> before_kill = load.clients();
  cluster[0].kill_now();
  // The others go on: 20 more acknowledged batches each.
  EXPECT_TRUE(wait_until(
      [&] {
        const auto now = load.clients();
        for (std::size_t i = 0; i < CLIENTS; ++i) {
          if (i % 3 != 0 && now[i].acknowledged.size() < before_kill[i].acknowledged.size() + 20) return false;
        }
        return true;
      },
      std::chrono::seconds(60)));
  load.stop();
  const std::vector<PushLoad::Client> clients = load.clients();

  for (std::size_t i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE(clients[i].device);
    EXPECT_THAT(before_kill[i].failures, IsEmpty());
    if (i % 3 == 0) {
      // Its relay went away under it: the request in flight, or the next, fails.
      ASSERT_EQ(clients[i].failures.size(), 1u);
      EXPECT_THAT(clients[i].failures[0], ::testing::HasSubstr("connection failed"));
    } else {
      EXPECT_THAT(clients[i].failures, IsEmpty());
    }
  }

  const PullReply through_b = VaultClient{cluster[1].port(), vault, "tok"}.pull_records();
  EXPECT_THAT(PushLoad::faults(clients, through_b.ops), IsEmpty());
  std::size_t acknowledged = 0;
  for (const auto& c : clients) acknowledged += c.acknowledged.size();
  EXPECT_GE(through_b.ops.size(), 2 * acknowledged);
  std::map<std::string, std::uint64_t> highest;
  for (const Record& op : through_b.ops) highest[op.id] = std::max(highest[op.id], op.number);
  EXPECT_EQ(through_b.version_vector, highest);
  const PullReply through_c = VaultClient{cluster[2].port(), vault, "tok"}.pull_records();
  EXPECT_EQ(through_c.ops, through_b.ops);
  EXPECT_EQ(through_c.version_vector, through_b.version_vector);

  std::unique_ptr<RelayProcess> replacement = cluster.start_instance();
  const VaultClient via_replacement{replacement->port(), vault, "tok"};
  EXPECT_EQ(via_replacement.pull_records().ops, through_b.ops);
  EXPECT_EQ(via_replacement.push(Batch{.ops = {op_json("after", 1, "[1]")}}).body, accepted(1));
  const PullReply newer = VaultClient{cluster[1].port(), vault, "tok"}.pull_records(since_query(highest));
  EXPECT_THAT(newer.ops, ElementsAre(rec("after", 1, {1})));
}

}  // namespace
}  // namespace tarnwick::testing
