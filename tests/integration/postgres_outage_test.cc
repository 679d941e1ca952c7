// The relay on PostgreSQL through the real binary when the database is not
// there: at start-up (status 1), and while it is running (500 for as long as
// the server is away, one ERROR line per outage, and service again once the
// server is back, without restarting the relay). Each outage test stops a
// server of its own, so that the tests running beside it are not disturbed.
#include "tests/integration/postgres_database.h"
#include "tests/integration/relay_cluster.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string DB_ERROR = R"({"error":"internal database error"})";

std::string vault_id(unsigned n) { return fmt::format("1f2e3d4c-5b6a-4798-8a7b-{:012x}", n); }

// One request whose reply must come within 30 s.
HttpReply within_limit(unsigned short port, const std::string& method, const std::string& target,
                       const Headers& headers, const std::string& body = {}) {
  PendingRequest request(port, request_text(method, target, headers, body));
  auto reply = request.wait(std::chrono::seconds(30));
  if (!reply) throw std::runtime_error(method + " " + target + " got no reply within 30 s");
  return *reply;
}

HttpReply push(const VaultClient& c, const Batch& batch) {
  Headers h = c.headers();
  h.emplace_back("content-type", "application/json");
  return within_limit(c.port, "POST", "/vault/" + c.vault + "/ops", h, batch.json());
}
HttpReply pull(const VaultClient& c) { return within_limit(c.port, "GET", "/vault/" + c.vault + "/ops", c.headers()); }
HttpReply register_vault(const VaultClient& c) {
  return within_limit(c.port, "POST", "/vault/" + c.vault + "/register", c.headers());
}

// The ERROR lines the relay wrote after the first `offset` bytes of its log.
std::vector<std::string> errors_since(const RelayProcess& relay, std::size_t offset) {
  const std::string out = relay.stdout_text();
  return lines_with(out.substr(std::min(offset, out.size())), " ERROR ");
}

// While the server is away every request that needs the store answers 500,
// also those that would otherwise be refused as unauthorised or answered
// from a registration; once it is back every instance serves again. Twice,
// since each outage is reported on its own.
TEST(PostgresOutage, RequestsAnswer500WhileTheServerIsAwayAndSucceedOnceItIsBack) {
  PostgresServer server;
  PostgresDatabase db(server.uri());
  RelayCluster cluster({.database_uri = db.uri()});
  const std::string vault = vault_id(1);
  std::vector<VaultClient> via;
  for (std::size_t i = 0; i < cluster.size(); ++i) via.push_back(VaultClient{cluster[i].port(), vault, "tok"});
  ASSERT_EQ(register_vault(via[0]).status, 200);
  std::vector<Record> stored;
  std::uint64_t seq = 0;
  for (const VaultClient& c : via) {
    ++seq;
    ASSERT_EQ(push(c, Batch{.ops = {op_json("up", seq, "[1]")}}).status, 200);
    stored.push_back(rec("up", seq, {1}));
  }

  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(fmt::format("outage {}", outage));
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < cluster.size(); ++i) offsets.push_back(cluster[i].stdout_text().size());
    server.halt();
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      SCOPED_TRACE(fmt::format("instance {}", i));
      const VaultClient& c = via[i];
      const VaultClient stranger{c.port, vault, "other token"};
      const VaultClient newcomer{c.port, vault_id(100 * outage + static_cast<unsigned>(i)), "tok"};
      for (int round = 0; round < 4; ++round) {
        const struct {
          const char* name;
          HttpReply reply;
        } requests[] = {
            {"push", push(c, Batch{.ops = {op_json("down", ++seq, "[2]")}})},
            {"pull", pull(c)},
            {"register again", register_vault(c)},
            {"register a new vault", register_vault(newcomer)},
            {"push with another token", push(stranger, Batch{})},
        };
        for (const auto& r : requests) {
          SCOPED_TRACE(r.name);
          EXPECT_EQ(r.reply.status, 500);
          EXPECT_EQ(r.reply.body, DB_ERROR);
        }
      }
    }
    server.resume();
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      SCOPED_TRACE(fmt::format("instance {}", i));
      // A connection cut by the shutdown may fail one more request.
      std::vector<std::string> refusals;
      const bool back = wait_until(
          [&] {
            HttpReply r = push(via[i], Batch{.ops = {op_json("up", seq + 1, "[3]")}});
            if (r.status == 200) return true;
            refusals.push_back(fmt::format("{} {}", r.status, r.body));
            return false;
          },
          std::chrono::seconds(30));
      ASSERT_TRUE(back) << "no push succeeded within 30 s of the server's return";
      EXPECT_THAT(refusals, Each(fmt::format("500 {}", DB_ERROR)));
      stored.push_back(rec("up", ++seq, {3}));
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(push(via[i], Batch{.ops = {op_json("up", ++seq, "[4]")}}).status, 200);
        stored.push_back(rec("up", seq, {4}));
        EXPECT_EQ(pull(via[i]).status, 200);
        EXPECT_EQ(register_vault(via[i]).body, R"({"registered":false})");
      }
      // Twenty refused requests, one line.
      const auto errors = errors_since(cluster[i], offsets[i]);
      EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    }
  }
  for (const VaultClient& c : via) {
    const PullReply r = parse_pull(pull(c).body);
    EXPECT_EQ(r.ops, stored);  // nothing of the refused pushes
  }
}

// The server restarts while clients push through every instance: each push
// is answered 200 or 500 (never a refusal for another reason, never a lost
// connection), every push answered 200 is stored, and every instance serves
// again afterwards.
TEST(PostgresOutage, RestartUnderLoadLosesNoAcknowledgedPush) {
  PostgresServer server;
  PostgresDatabase db(server.uri());
  RelayCluster cluster({.database_uri = db.uri()});
  const std::string vault = vault_id(2);
  ASSERT_EQ(register_vault(VaultClient{cluster[0].port(), vault, "tok"}).status, 200);
  PushLoad load({cluster[0].port(), cluster[1].port(), cluster[2].port()}, vault, "tok", 100000);
  auto each_acknowledged = [&](const std::vector<PushLoad::Client>& since, std::size_t more) {
    return [&, since, more] {
      const auto now = load.clients();
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i].acknowledged.size() < since[i].acknowledged.size() + more || now[i].successes_in_a_row < more) {
          return false;
        }
      }
      return true;
    };
  };
  ASSERT_TRUE(wait_until(each_acknowledged(load.clients(), 10), std::chrono::seconds(30)));
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < cluster.size(); ++i) offsets.push_back(cluster[i].stdout_text().size());

  server.restart();
  EXPECT_TRUE(wait_until(each_acknowledged(load.clients(), 10), std::chrono::seconds(60)))
      << "not every instance took 10 pushes in a row within 60 s of the restart";
  load.stop();
  const std::vector<PushLoad::Client> clients = load.clients();

  for (std::size_t i = 0; i < cluster.size(); ++i) {
    SCOPED_TRACE(clients[i].device);
    EXPECT_THAT(clients[i].failures, Each(EndsWith(": 500 " + DB_ERROR)));
    const auto errors = errors_since(cluster[i], offsets[i]);
    EXPECT_LE(errors.size(), 1u) << ::testing::PrintToString(errors);
    if (!clients[i].failures.empty()) {
      EXPECT_EQ(errors.size(), 1u) << "500 answered, no ERROR line";
    }
    const PullReply r = parse_pull(pull(VaultClient{cluster[i].port(), vault, "tok"}).body);
    EXPECT_THAT(PushLoad::faults(clients, r.ops), IsEmpty());
  }
}

TEST(PostgresStartup, UnreachableDatabaseEndsWithStatusOne) {
  const std::string server = required_test_postgres_uri();
  const std::string closed = fmt::format("127.0.0.1:{}", free_port());
  const struct {
    const char* name;
    std::string db;
  } cases[] = {
      {"nothing listens, postgresql://", "postgresql://postgres@" + closed + "/postgres"},
      {"nothing listens, postgres://", "postgres://postgres@" + closed + "/tarnwick"},
      {"no such database", with_database(server, "tarnwick_no_such_database")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunResult r = run_relay({"--p2p-port", "0", "--listen", fmt::format("127.0.0.1:{}", free_port()), "--db", c.db,
                             "--storage-key", dir.path() + "/key"},
                            std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(lines_with(r.out, "failed to open database"), ::testing::ElementsAre(HasSubstr(" ERROR "))) << r.out;
  }
}

TEST(PostgresStartup, PostgresDatabaseNeedsAStorageKeyFile) {
  const std::string server = required_test_postgres_uri();
  PostgresDatabase db(server);
  const std::string postgres_scheme = "postgres" + db.uri().substr(db.uri().find("://"));
  for (const std::string& uri : {db.uri(), postgres_scheme}) {
    SCOPED_TRACE(uri);
    RunResult r = run_relay({"--p2p-port", "0", "--listen", fmt::format("127.0.0.1:{}", free_port()), "--db", uri},
                            std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(lines_with(r.out, " ERROR "), ::testing::ElementsAre(HasSubstr("--storage-key"))) << r.out;
  }
}

// The start-up line names the database, server and user, never the password.
TEST(PostgresStartup, LogNamesTheDatabaseServerAndUserButNoPassword) {
  PostgresDatabase db(required_test_postgres_uri());
  const std::string& uri = db.uri();  // postgresql://USER@HOST:PORT/NAME
  const std::size_t user = uri.find("://") + 3, at = uri.find('@'), slash = uri.find('/', at);
  // The test server trusts loopback, so a password is accepted and ignored.
  const std::string with_password = uri.substr(0, at) + ":s3cret-word" + uri.substr(at);
  TempDir dir;
  RelayProcess relay({.args = {"--p2p-port", "0", "--db", with_password, "--storage-key", dir.path() + "/key"}});
  const std::string expected = fmt::format(" INFO tarnwick_relay: store: PostgreSQL database '{}' on {} as user '{}'",
                                           db.name(), uri.substr(at + 1, slash - at - 1), uri.substr(user, at - user));
  EXPECT_EQ(lines_with(relay.stdout_text(), expected).size(), 1u) << relay.stdout_text();
  EXPECT_THAT(relay.stdout_text(), Not(HasSubstr("s3cret-word")));
}

// Only the two URI schemes select PostgreSQL; any other --db, however
// close, is an SQLite file with its key beside it.
TEST(PostgresStartup, OtherDbValuesAreSqliteFiles) {
  for (const std::string db : {"postgres.db", "postgresql", "postgresql:relay.db", "postgres:"}) {
    SCOPED_TRACE(db);
    TempDir dir;
    {
      RelayProcess relay({.args = {"--p2p-port", "0", "--db", db}, .workdir = dir.path()});
      EXPECT_EQ((VaultClient{relay.port(), vault_id(3), "tok"}.register_vault().status), 200);
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + db));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + db + ".storage_key"));
  }
}

}  // namespace
}  // namespace tarnwick::testing
