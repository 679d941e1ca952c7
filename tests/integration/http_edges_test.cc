// The HTTP edges of the real binary as clients and attackers meet them:
// requests whose body is never sent, query parameters nobody asked for,
// absolute-form targets, broken chunked framing, slow readers against the
// memory budget, the open-file limit, and a full connection table.
#include "tests/integration/idle_connections.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string VAULT = "3f1c9a42-8d6b-4e2f-a1c7-5b9e0d4f6a21";
using namespace std::chrono_literals;

// Plain sockets that connect and then say nothing (or only what a test writes).
class Sockets {
 public:
  tcp::socket& open(unsigned short port, const char* from = "127.0.0.1") {
    auto& s = sockets_.emplace_back(io_);
    s.open(tcp::v4());
    s.bind({asio::ip::make_address(from), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    return s;
  }
  void close_all() { sockets_.clear(); }

 private:
  asio::io_context io_;
  std::deque<tcp::socket> sockets_;
};

TEST(HttpEdges, BodyTheClientWaitsToSendIsAnsweredWithoutIt) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  // curl sends "Expect: 100-continue" for large bodies and waits before
  // sending them; a handler that needs no body must answer at once.
  const struct {
    const char* why;
    std::string head;
    int status;
    std::string body;
  } cases[] = {
      {"registration reads no body",
       "POST /vault/" + VAULT +
           "/register HTTP/1.1\r\nHost: x\r\nx-tarnwick-protocol: 3\r\n"
           "Authorization: Bearer t\r\nContent-Type: application/json\r\n",
       200, R"({"registered":true})"},
      {"push of the wrong type", "POST /vault/" + VAULT + "/ops HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n",
       415, "Expected request with `Content-Type: application/json`"},
      {"no such route", "POST /nowhere HTTP/1.1\r\nHost: x\r\n", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PendingRequest pending(relay.port(), c.head + "Expect: 100-continue\r\nContent-Length: 2000000\r\n\r\n");
    auto reply = pending.wait(3s);
    ASSERT_TRUE(reply) << "no answer within 3 s";
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("connection"), "close");
  }
}

TEST(HttpEdges, QueryParametersOfThePull) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  VaultClient client{relay.port(), VAULT, "token"};
  ASSERT_EQ(client.register_vault().status, 200);
  const struct {
    const char* query;
    int status;
    std::string body;
  } cases[] = {
      {"x=%FF", 200, EMPTY_PULL},  // not listed: ignored, whatever it holds
      {"%FF=1&wait_ms=5", 200, EMPTY_PULL},
      {"since=%FF", 400, "Failed to deserialize query string: invalid UTF-8 in query parameter `since`"},
      {"wait_ms=%C3%28", 400, "Failed to deserialize query string: invalid UTF-8 in query parameter `wait_ms`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = client.pull(c.query);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(HttpEdges, TargetInAbsoluteForm) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  PendingRequest pending(relay.port(), fmt::format("GET http://127.0.0.1:{}/health HTTP/1.1\r\nHost: x\r\n"
                                                   "Connection: close\r\n\r\n",
                                                   relay.port()));
  auto reply = pending.wait(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_THAT(reply->body, HasSubstr("\"status\":\"ok\""));
}

TEST(HttpEdges, MalformedChunkedPushIsAnswered400) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  for (const char* chunks : {"zz\r\n{}\r\n0\r\n\r\n", "ffffffffffffffffffffffff\r\n{}\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(chunks);
    PendingRequest pending(relay.port(), "POST /vault/" + VAULT +
                                             "/ops HTTP/1.1\r\nHost: x\r\n"
                                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                             chunks);
    auto reply = pending.wait(5s);
    ASSERT_TRUE(reply) << "closed without an answer";
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "Failed to buffer the request body: invalid chunked encoding");
  }
}

TEST(HttpEdges, AnswersWaitingForSlowReadersAreHeldWithinTheBudget) {
  // A full vault's pull answer is about 20 MB, built from 10 MB of opened
  // records and leased at the 40 MB such records could make at most before
  // they are opened; the budget holds one of them, not two.
  RelayProcess relay({.args = {"--p2p-port", "0", "--memory-budget", "60000000"}});
  VaultClient client{relay.port(), VAULT, "token"};
  ASSERT_EQ(client.register_vault().status, 200);
  for (int i = 0; i < 20; ++i) {
    Batch batch;
    batch.ops.push_back(op_json("device", i + 1, bytes_json(500000)));
    ASSERT_EQ(client.push(batch).status, 200);
  }
  const std::string pull = request_text("GET", "/vault/" + VAULT + "/ops", client.headers(), {}, true);
  Sockets sockets;
  tcp::socket& stalled = sockets.open(relay.port());
  int small = 4096;
  ::setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  asio::write(stalled, asio::buffer(pull));
  // Once its first bytes arrive the answer is built and held; a sanitizer
  // build on a loaded machine takes seconds to get there.
  for (int i = 0; i < 600 && stalled.available() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GT(stalled.available(), 0u) << "the stalled pull was never answered";
  std::this_thread::sleep_for(200ms);  // and its write has stalled

  auto refused = client.pull();
  EXPECT_EQ(refused.status, 503);
  // Not the whole body on failure: a successful pull here is 20 MB.
  EXPECT_TRUE(refused.body == "server busy: try again later") << refused.body.substr(0, 200);
  EXPECT_EQ(refused.header("retry-after"), "1");

  sockets.close_all();  // the slow reader goes away and its answer with it
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = client.pull().status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(relay.wait_for_log("memory budget of 57 MiB spent", 15s)) << relay.stdout_text();
}

TEST(HttpEdges, BodyThatCouldNeverFitTheBudgetIs413BeforeItIsRead) {
  RelayProcess relay({.args = {"--p2p-port", "0", "--memory-budget", "100000000"}});
  EXPECT_TRUE(relay.wait_for_log("memory budget of 95 MiB is below the 560 MiB")) << relay.stdout_text();
  // 20 MB parsed would need more than the whole budget: refused from its header alone.
  PendingRequest pending(relay.port(), "POST /vault/" + VAULT +
                                           "/ops HTTP/1.1\r\nHost: x\r\n"
                                           "Content-Type: application/json\r\nContent-Length: 20000000\r\n\r\n");
  auto reply = pending.wait(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
}

// Sets the soft open-file limit of this process (and so of the relays it
// starts) for the life of the object.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
};

TEST(HttpEdges, SilentSocketsBeyondTheStartingFileLimitDoNotLockTheApi) {
  std::optional<RelayProcess> relay;
  rlim_t hard = 0;
  {
    SoftFileLimit limit(256);
    hard = limit.hard();
    if (hard < 1024) GTEST_SKIP() << "the hard open-file limit (" << hard << ") leaves nothing to raise";
    relay.emplace(RelayProcess::Options{.args = {"--p2p-port", "0"}});
  }
  EXPECT_TRUE(relay->wait_for_log(fmt::format("raised the open-file limit from 256 to {}", hard)))
      << relay->stdout_text();
  Sockets silent;
  for (int i = 0; i < 400; ++i) silent.open(relay->port(), i % 2 ? "127.0.0.2" : "127.0.0.3");
  PendingRequest health(relay->port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto reply = health.wait(2s);
  ASSERT_TRUE(reply) << "no answer while 400 silent sockets are open";
  EXPECT_EQ(reply->status, 200);
}

// Raises this process's soft open-file limit to `wanted` (at most its hard
// limit) for the life of the object: the tests below hold more sockets than
// a default limit of 1024 allows.
class OwnFileLimit {
 public:
  explicit OwnFileLimit(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = std::min(wanted, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    enough_ = raised.rlim_cur >= wanted;
  }
  ~OwnFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool enough() const { return enough_; }

 private:
  rlimit saved_{};
  bool enough_ = false;
};

// 1,100 silent sockets from five addresses, more than a relay held to 1,024
// open files has room for: a client from another address still gets its
// /health, its push and its pull of a 2 MB vault. Sized from the limit, the
// table fills before the descriptors do and a newcomer takes the place of
// the longest-idle connection; told to take more connections than the limit
// allows, the relay accepts through its spare descriptor and evicts the same
// way. (Sixteen io threads and SQLite readers: what the relay holds of its
// own does not depend on this machine's CPUs.)
TEST(HttpEdges, SilentSocketsBeyondTheOpenFileLimitLeaveRoomForAFreshClient) {
  constexpr int SILENT = 1100;
  OwnFileLimit own(SILENT + 512);
  if (!own.enough()) GTEST_SKIP() << "the hard open-file limit is below " << SILENT + 512;
  const struct {
    const char* why;
    std::vector<std::string> args;
    bool accepts_fail;  // whether the descriptors run out before the table is full
  } cases[] = {
      {"connections sized from the limit", {}, false},
      {"more connections than the limit allows", {"--max-connections", "100000"}, true},
  };
  const char* const silent_from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  const char* const fresh_from = "127.0.0.7";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> args = {"--p2p-port", "0", "--threads", "16"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RelayProcess relay({.args = args, .open_files = 1024});
    EXPECT_TRUE(relay.wait_for_log("open files 1024 (")) << relay.stdout_text();
    VaultClient owner{relay.port(), VAULT, "token"};
    ASSERT_EQ(owner.register_vault().status, 200);
    ASSERT_EQ(owner.push(Batch{.ops = {op_json("device-a", 1, bytes_json(2'000'000))}}).status, 200);

    Sockets silent;
    for (int i = 0; i < SILENT; ++i) silent.open(relay.port(), silent_from[i % 5]);
    Headers push_headers = owner.headers();
    push_headers.emplace_back("content-type", "application/json");
    const std::string push_body = Batch{.ops = {op_json("device-b", 1, bytes_json(64))}}.json();
    const struct {
      const char* what;
      std::string raw;
    } requests[] = {
        {"health", request_text("GET", "/health", {}, {})},
        {"push", request_text("POST", "/vault/" + VAULT + "/ops", push_headers, push_body)},
        {"pull", request_text("GET", "/vault/" + VAULT + "/ops", owner.headers(), {})},
    };
    std::optional<HttpReply> pulled;
    for (const auto& r : requests) {
      SCOPED_TRACE(r.what);
      PendingRequest request(relay.port(), r.raw, 1, fresh_from);
      const auto reply = request.wait(10s);
      ASSERT_TRUE(reply) << "no answer while " << SILENT << " silent sockets are open";
      EXPECT_EQ(reply->status, 200) << reply->body.substr(0, 200);
      pulled = reply;
    }
    const PullReply records = parse_pull(pulled->body);
    ASSERT_EQ(records.ops.size(), 2u);
    EXPECT_EQ(records.ops[0].payload.size(), 2'000'000u);
    // Beyond what the limit allows, accepts do fail and the spare covers
    // them. (Sized from the limit, one may still fail now and then: a
    // sanitizer build's checks borrow descriptors, and a loaded 2-CPU run
    // saw one too; the answers above are what must hold.)
    if (c.accepts_fail) {
      EXPECT_NE(relay.stdout_text().find("failed to accept a connection: Too many open files"), std::string::npos)
          << relay.stdout_text();
    }
    EXPECT_TRUE(relay.running());
  }
}

std::size_t open_descriptors(int pid) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(fds), {}));
}

TEST(HttpEdges, FailedAcceptsAreLoggedAndServingResumes) {
  // One context per usable CPU, and more contexts than this machine has
  // CPUs: each holds descriptors of its own, and a context must not first
  // need them once they have run out.
  const std::vector<std::string> threads[] = {{}, {"--threads", "24"}};
  for (const auto& extra : threads) {
    SCOPED_TRACE(extra.empty() ? "threads: auto" : "threads: 24");
    std::vector<std::string> args = {"--p2p-port", "0", "--max-connections", "100000"};
    args.insert(args.end(), extra.begin(), extra.end());
    RelayProcess relay({.args = args});
    // The relay has raised its soft limit; hold it to a few descriptors more
    // than it has open once started.
    const std::size_t held = open_descriptors(relay.pid());
    rlimit tight{held + 8, held + 8};
    ASSERT_EQ(::prlimit(relay.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    {
      Sockets silent;
      for (int i = 0; i < 100; ++i) silent.open(relay.port());
      // The connections accepted before that went to contexts in turn.
      EXPECT_TRUE(relay.wait_for_log("failed to accept a connection: Too many open files")) << relay.stdout_text();
      EXPECT_TRUE(relay.running()) << relay.stdout_text() << relay.stderr_text();
    }
    // Once the silent sockets are gone (after the header timeout at the
    // latest) the API answers again, on every context.
    int answered = 0, unanswered = 0;
    for (int i = 0; i < 300 && answered < 48 && unanswered < 3; ++i) {
      PendingRequest health(relay.port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      try {
        const auto reply = health.wait(5s);
        if (!reply) ++unanswered;
        answered += reply && reply->status == 200;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(100ms);
      }
    }
    EXPECT_EQ(answered, 48);
    EXPECT_TRUE(relay.running());
    EXPECT_THAT(relay.stdout_text(), Not(HasSubstr("ERROR"))) << "nothing failed but accepts";
  }
}

// A full table makes room by evicting the longest-idle connections: here all
// of one address at once, round after round, each address in turn being
// displaced by the other's newcomers.
TEST(HttpEdges, FullTableEvictsManyIdleConnectionsOfOneAddressAndServesOn) {
  constexpr std::size_t TABLE = 32;
  constexpr int ROUNDS = 6;
  RelayProcess relay({.args = {"--p2p-port", "0", "--max-connections", std::to_string(TABLE)}});
  const char* const from[2] = {"127.0.0.2", "127.0.0.3"};
  IdleConnections groups[2];
  groups[0].open(relay.port(), TABLE, from[0]);
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    IdleConnections& idle = groups[round % 2];
    IdleConnections& fresh = groups[(round + 1) % 2];
    fresh.close_all();
    // The relay marks a connection idle a moment after its answer is out;
    // one still busy would leave its place to a newcomer of this round.
    std::this_thread::sleep_for(200ms);
    ASSERT_NO_THROW(fresh.open(relay.port(), TABLE, from[(round + 1) % 2]))
        << "relay exit status " << relay.wait_exit(2s).value_or(-1) << " (-1: running)";
    EXPECT_EQ(idle.closed_by_relay(5s), TABLE) << "each newcomer took the place of one idle connection";
    ASSERT_TRUE(relay.running()) << "exit status " << *relay.wait_exit(0ms);
  }
  EXPECT_EQ(relay.request("GET", "/health").status, 200);
}

}  // namespace
}  // namespace tarnwick::testing
