// Stateless relays sharing one Redis (--redis), through the real binary:
// registrations accepted by every instance, pushes reaching the pulls of
// every instance and counted per instance, thousands of pulls on three
// instances answered by one push, and Redis going away and coming back under
// a running cluster.
//
// A pull counts as waiting once its instance's subscription is confirmed; a
// relay at debug level says so ("stateless waiting"), which is how these
// tests know that every pull waits before they push.
#include "tests/integration/redis_server.h"
#include "tests/integration/relay_cluster.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using ::testing::Each;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Every instance logs at debug level, for the "stateless waiting" lines.
RelayCluster::Options stateless_cluster(std::string redis_uri, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"--mode", "stateless"});
  return {.redis_uri = std::move(redis_uri),
          .args = std::move(args),
          .env = {"TARNWICK_LOG=info,tarnwick_relay=debug"}};
}

std::size_t waiting_pulls(const RelayProcess& relay, const std::string& vault) {
  return lines_with(relay.stdout_text(), "pull_ops vault=" + vault + " stateless waiting").size();
}

// Waits (bounded) until `relay` has `n` pulls of `vault` waiting.
bool wait_waiting(const RelayProcess& relay, const std::string& vault, std::size_t n,
                  std::chrono::milliseconds limit = 20s) {
  return wait_until([&] { return waiting_pulls(relay, vault) >= n; }, limit);
}

std::string delivery_line(const std::string& vault, std::size_t ops, std::uint64_t wait_ms) {
  return fmt::format("pull_ops vault={} stateless realtime delivery ops={} checkpoints=0 snapshots=0 approvals=0 "
                     "audits=0 wait_ms={}",
                     vault, ops, wait_ms);
}

TEST(RedisCluster, ARegistrationThroughOneInstanceIsAcceptedByEveryOther) {
  RelayCluster cluster(stateless_cluster(required_test_redis_uri()));
  const std::string vault = random_vault_id();
  std::vector<VaultClient> via, strangers;
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    via.push_back(VaultClient{cluster[i].port(), vault, "device token"});
    strangers.push_back(VaultClient{cluster[i].port(), vault, "other token"});
  }
  HttpReply first = via[0].register_vault();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"registered":true})");
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    SCOPED_TRACE(i);
    // The same token again is known everywhere; another one is refused everywhere.
    EXPECT_EQ(via[i].register_vault().body, R"({"registered":false})");
    EXPECT_EQ(strangers[i].register_vault().status, 401);
    EXPECT_EQ(via[i].push(Batch{.ops = {op_json("d", 1, "[1]")}}).body, R"({"accepted":1})");
    EXPECT_EQ(via[i].pull("wait_ms=1").status, 200);
    EXPECT_EQ(strangers[i].push(Batch{}).status, 401);
    EXPECT_EQ(strangers[i].pull("wait_ms=1").status, 401);
    EXPECT_EQ((VaultClient{cluster[i].port(), random_vault_id(), "device token"}.pull("wait_ms=1").status), 401);
  }
}

TEST(RedisCluster, APushCountsTheLocalPullsAndTheOtherInstancesItReached) {
  RelayCluster cluster(stateless_cluster(required_test_redis_uri()));
  const std::string vault = random_vault_id();
  VaultClient a{cluster[0].port(), vault, "tok"}, b{cluster[1].port(), vault, "tok"},
      c{cluster[2].port(), vault, "tok"};
  ASSERT_EQ(c.register_vault().status, 200);

  // One pull waiting on B, answered by a push on A: one instance reached.
  auto on_b = b.pull_pending("wait_ms=30000");
  ASSERT_TRUE(wait_waiting(cluster[1], vault, 1));
  EXPECT_EQ(push_counted(cluster[0], a, Batch{.ops = {op_json("d", 1, "[1]")}}.json()), 1u);
  auto reply = on_b->wait(10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(parse_pull(reply->body).ops, ElementsAre(rec("d", 1, {1})));

  // Two pulls on A itself, two on B and one on C: two local pulls, two instances.
  std::vector<std::unique_ptr<PendingRequest>> pulls;
  for (const VaultClient* via : {&a, &a, &b, &b, &c}) pulls.push_back(via->pull_pending("wait_ms=30000"));
  ASSERT_TRUE(wait_waiting(cluster[0], vault, 2));
  ASSERT_TRUE(wait_waiting(cluster[1], vault, 3));
  ASSERT_TRUE(wait_waiting(cluster[2], vault, 1));
  EXPECT_EQ(push_counted(cluster[0], a, Batch{.ops = {op_json("d", 2, "[2]")}}.json()), 4u);
  for (auto& pull : pulls) {
    auto r = pull->wait(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(parse_pull(r->body).ops, ElementsAre(rec("d", 2, {2})));
  }
  // Each pull got the push once: an instance skips its own message.
  EXPECT_EQ(lines_with(cluster[0].stdout_text(), delivery_line(vault, 1, 30000)).size(), 2u);
  EXPECT_EQ(lines_with(cluster[1].stdout_text(), delivery_line(vault, 1, 30000)).size(), 3u);
  EXPECT_EQ(lines_with(cluster[2].stdout_text(), delivery_line(vault, 1, 30000)).size(), 1u);
}

// Long polls from one process on one io_context: `per_port` pulls to each
// port, sent at once; their replies are gathered as they come.
class ManyPulls {
 public:
  ManyPulls(const std::vector<unsigned short>& ports, std::size_t per_port, const std::string& request)
      : request_(request) {
    for (unsigned short port : ports) {
      for (std::size_t i = 0; i < per_port; ++i) {
        auto pull = std::make_shared<Pull>(io_);
        pulls_.push_back(pull);
        start(pull, port);
      }
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ManyPulls() {
    io_.stop();
    thread_.join();
  }

  // Waits up to `limit` for every reply; the replies so far (status 0: none).
  std::vector<HttpReply> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    done_changed_.wait_for(lock, limit, [&] { return done_ == pulls_.size(); });
    std::vector<HttpReply> out;
    for (const auto& p : pulls_) out.push_back(p->reply);
    return out;
  }

 private:
  struct Pull {
    explicit Pull(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    HttpReply reply;
  };

  void start(const std::shared_ptr<Pull>& pull, unsigned short port) {
    const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    pull->socket.async_connect(to, [this, pull](boost::system::error_code ec) {
      if (ec) return finish(pull);
      asio::async_write(pull->socket, asio::buffer(request_), [this, pull](boost::system::error_code ec, std::size_t) {
        if (ec) return finish(pull);
        beast::http::async_read(pull->socket, pull->buffer, pull->response,
                                [this, pull](boost::system::error_code ec, std::size_t) {
                                  if (!ec) pull->reply = to_reply(pull->response);
                                  finish(pull);
                                });
      });
    });
  }
  void finish(const std::shared_ptr<Pull>& pull) {
    boost::system::error_code ignored;
    pull->socket.close(ignored);
    std::lock_guard lock(mutex_);
    ++done_;
    done_changed_.notify_all();
  }

  asio::io_context io_;
  const std::string request_;
  std::vector<std::shared_ptr<Pull>> pulls_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  std::size_t done_ = 0;
  std::thread thread_;
};

TEST(RedisCluster, ThreeThousandPullsOnThreeInstancesAreAnsweredByOnePush) {
  constexpr std::size_t PER_INSTANCE = 1000;
  // 3000 client sockets in this process, and as many again in the relays.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 3 * PER_INSTANCE + 256) GTEST_SKIP() << "open-file limit " << files.rlim_cur << " is too low";

  RelayCluster cluster(stateless_cluster(required_test_redis_uri(), {"--max-connections-per-ip", "0"}));
  const std::string vault = random_vault_id();
  VaultClient a{cluster[0].port(), vault, "tok"};
  ASSERT_EQ(a.register_vault().status, 200);
  ManyPulls pulls({cluster[0].port(), cluster[1].port(), cluster[2].port()}, PER_INSTANCE,
                  request_text("GET", "/vault/" + vault + "/ops?wait_ms=30000", a.headers(), {}));
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    ASSERT_TRUE(wait_waiting(cluster[i], vault, PER_INSTANCE, 25s))
        << "instance " << i << ": " << waiting_pulls(cluster[i], vault) << " pulls waiting";
  }
  // A's own thousand, and the two other instances.
  EXPECT_EQ(push_counted(cluster[0], a, Batch{.ops = {op_json("d", 1, "[1]")}}.json()), PER_INSTANCE + 2);
  const std::vector<HttpReply> replies = pulls.wait(20s);
  std::size_t delivered = 0;
  for (const HttpReply& r : replies) {
    if (r.status == 200 && parse_pull(r.body).ops == std::vector<Record>{rec("d", 1, {1})}) ++delivered;
  }
  EXPECT_EQ(delivered, 3 * PER_INSTANCE);
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    EXPECT_EQ(lines_with(cluster[i].stdout_text(), delivery_line(vault, 1, 30000)).size(), PER_INSTANCE) << i;
  }
}

TEST(RedisClusterLargest, APushAtTheBodyLimitReachesAPullOnAnotherInstance) {
  constexpr std::size_t LIMIT = 83886080;
  // Redis's default limit for subscribers (32 MiB) is far below the push;
  // the push travels apart and no subscriber is cut off.
  RedisServer server;
  RelayCluster::Options options = stateless_cluster(server.uri());
  options.size = 2;
  RelayCluster cluster(options);
  const std::string vault = random_vault_id();
  VaultClient a{cluster[0].port(), vault, "tok"}, b{cluster[1].port(), vault, "tok"};
  ASSERT_EQ(a.register_vault().status, 200);
  const auto pull_started = std::chrono::steady_clock::now();
  auto pull = b.pull_pending("wait_ms=30000");
  ASSERT_TRUE(wait_waiting(cluster[1], vault, 1));

  // One operation whose payload is a JSON string filling the body to the byte.
  const std::string head = R"({"ops":[{"device_id":"d","seq":1,"payload":")";
  const std::string tail = R"("}]})";
  std::string body = head + std::string(LIMIT - head.size() - tail.size(), 'b') + tail;
  ASSERT_EQ(body.size(), LIMIT);
  Headers h = a.headers();
  h.emplace_back("content-type", "application/json");
  PendingRequest push(a.port, request_text("POST", "/vault/" + vault + "/ops", h, body));
  const std::size_t payload_size = LIMIT - head.size() - tail.size();
  body.clear();
  body.shrink_to_fit();
  auto pushed = push.wait(120s);
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->body, R"({"accepted":1})");
  auto reply = pull->wait(120s);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200);
  if (reply->body == EMPTY_PULL && std::chrono::steady_clock::now() - pull_started >= 30s) {
    // A pull waits 30 s at most; a sanitizer build may take longer than that
    // to read, parse and forward a push this large.
    GTEST_SKIP() << "the push took longer to arrive than a pull may wait";
  }
  EXPECT_EQ(forward_counts(cluster[0], vault), std::vector<std::size_t>{1});
  std::string expected = R"({"version_vector":{"d":1},"ops":[{"device_id":"d","seq":1,"payload":[)";
  expected.reserve(expected.size() + 3 * payload_size + 128);
  for (std::size_t i = 0; i < payload_size; ++i) expected += i == 0 ? "98" : ",98";
  expected += R"(]}],"checkpoints":[],"checkpoints_has_more":false,"snapshots":[],"approvals":[],"audits":[]})";
  EXPECT_TRUE(reply->body == expected) << "the reply differs (" << reply->body.size() << " bytes, expected "
                                       << expected.size() << ")";
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    EXPECT_THAT(cluster[i].stdout_text(), ::testing::Not(::testing::HasSubstr("Redis unavailable")));
  }
}

// Redis goes away under three running instances and comes back, twice (a
// halt and resume, then a restart): meanwhile every request that needs it is
// answered 500 on every instance, each instance writes one ERROR line per
// outage whatever the number of requests, a pull that waited across the
// outage is served afterwards, and nothing needs restarting.
TEST(RedisClusterOutage, RequestsAnswer500WhileRedisIsAwayAndSucceedOnceItIsBack) {
  RedisServer server;
  RelayCluster cluster(stateless_cluster(server.uri()));
  const std::string vault = random_vault_id();
  std::vector<VaultClient> via;
  for (std::size_t i = 0; i < cluster.size(); ++i) via.push_back(VaultClient{cluster[i].port(), vault, "tok"});
  const std::string internal_error = R"({"error":"internal error"})";

  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(fmt::format("outage {}", outage));
    if (outage == 1) {
      ASSERT_EQ(via[0].register_vault().body, R"({"registered":true})");
    }
    auto across = via[2].pull_pending("wait_ms=30000");
    ASSERT_TRUE(wait_waiting(cluster[2], vault, static_cast<std::size_t>(outage)));

    if (outage == 1) {
      server.halt();
      for (std::size_t i = 0; i < cluster.size(); ++i) {
        SCOPED_TRACE(fmt::format("instance {}", i));
        const VaultClient stranger{via[i].port, vault, "other token"};
        for (int round = 0; round < 3; ++round) {
          const struct {
            const char* name;
            HttpReply reply;
          } requests[] = {
              {"push", via[i].push(Batch{.ops = {op_json("down", 1, "[2]")}})},
              {"pull", via[i].pull("wait_ms=1000")},
              {"register", via[i].register_vault()},
              {"push with another token", stranger.push(Batch{})},
          };
          for (const auto& r : requests) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(r.reply.status, 500);
            EXPECT_EQ(r.reply.body, internal_error);
          }
        }
      }
      server.resume();
    } else {
      server.restart();
    }

    for (std::size_t i = 0; i < cluster.size(); ++i) {
      SCOPED_TRACE(fmt::format("instance {}", i));
      ASSERT_TRUE(wait_until(
          [&] {
            return lines_with(cluster[i].stdout_text(), "Redis reachable again").size() ==
                   static_cast<std::size_t>(outage);
          },
          20s));
    }
    // Back, without restarting anything: the vault registers again (the
    // test server kept nothing across the outage), and the pull that waited
    // on C all along is reached through its restored subscription.
    std::vector<std::string> refusals;
    HttpReply registered;
    const bool back = wait_until(
        [&] {
          registered = via[1].register_vault();
          if (registered.status == 200) return true;
          refusals.push_back(fmt::format("{} {}", registered.status, registered.body));
          return false;
        },
        20s);
    ASSERT_TRUE(back) << "no registration succeeded within 20 s of Redis's return";
    EXPECT_EQ(registered.body, R"({"registered":true})");
    EXPECT_THAT(refusals, Each(fmt::format("500 {}", internal_error)));
    const std::uint64_t seq = static_cast<std::uint64_t>(outage);
    EXPECT_EQ(push_until_delivered(cluster[0], via[0], Batch{.ops = {op_json("up", seq, "[3]")}}.json()), 1u);
    auto reply = across->wait(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_THAT(parse_pull(reply->body).ops, ElementsAre(rec("up", seq, {3})));

    for (std::size_t i = 0; i < cluster.size(); ++i) {
      SCOPED_TRACE(fmt::format("instance {}", i));
      const std::string log = cluster[i].stdout_text();
      EXPECT_EQ(lines_with(log, "ERROR tarnwick_relay: Redis unavailable: ").size(), static_cast<std::size_t>(outage))
          << log;
      EXPECT_EQ(lines_with(log, "ERROR").size(), static_cast<std::size_t>(outage)) << log;
      EXPECT_EQ(lines_with(log, "Redis reachable again").size(), static_cast<std::size_t>(outage)) << log;
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
