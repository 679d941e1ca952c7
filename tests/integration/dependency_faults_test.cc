// The relay's dependencies faulted under it, through the real binary, by a
// proxy of the test's own in front of the run's PostgreSQL or Redis
// (fault_proxy.h): packets that stop (nothing refused, nothing closed) while
// clients keep sending requests, and a Redis that answers with a reply
// announcing 40 million elements.
#include "tests/integration/fault_proxy.h"
#include "tests/integration/postgres_database.h"
#include "tests/integration/redis_server.h"
#include "tests/integration/relay_cluster.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr auto DEADLINE = 2000ms;
// A request may overrun its deadline by this much (the brief's bound).
constexpr auto SLACK = 1000ms;
// The longest an instance may take to serve again once packets flow.
constexpr auto RECOVERY = 2000ms;
constexpr std::size_t REDIS_REPLY_BUDGET = std::size_t{128} << 20;

// What one request looked like to its client: when it began (since the load
// started), how long its answer took (nullopt: none within the limit).
struct Timed {
  Clock::duration began;
  std::optional<Clock::duration> took;
  int status = 0;
  std::string body;
};

// Clients on threads of their own, each sending requests one after another
// until stop(); each answer is awaited for at most `limit`.
class TimedLoad {
 public:
  // The raw request of `client`'s `round`-th turn.
  using Next = std::function<std::string(unsigned client, unsigned round)>;

  TimedLoad(unsigned short port, unsigned clients, Next next, std::chrono::milliseconds limit) : start_(Clock::now()) {
    for (unsigned c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, c, next, limit] {
        for (unsigned round = 0; !stop_; ++round) {
          const auto began = Clock::now();
          PendingRequest request(port, next(c, round));
          Timed t{.began = began - start_};
          try {
            if (auto reply = request.wait(limit)) {
              t.took = Clock::now() - began;
              t.status = reply->status;
              t.body = reply->body;
            }
          } catch (const std::exception& e) {
            t.took = Clock::now() - began;
            t.body = e.what();
          }
          {
            std::lock_guard lock(mutex_);
            done_.push_back(std::move(t));
          }
          // Refusals come fast: a pause keeps the load from spinning.
          std::this_thread::sleep_for(10ms);
        }
      });
    }
  }
  ~TimedLoad() { stop(); }

  Clock::duration since_start() const { return Clock::now() - start_; }
  std::vector<Timed> stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  const Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Timed> done_;
  std::vector<std::thread> threads_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `load` through a stall of `proxy`: 1.5 s of normal service, the
// packets stopped for three deadlines, then 4 s after they flow again.
// Checks every answer against the bounds and returns the stall's start and
// end (since the load began) for the caller's own checks.
struct StallWindow {
  Clock::duration stalled, resumed;
};
StallWindow stall_under_load(FaultProxy& proxy, TimedLoad& load) {
  std::this_thread::sleep_for(1500ms);
  StallWindow window{.stalled = load.since_start()};
  proxy.stall();
  std::this_thread::sleep_for(3 * DEADLINE);
  proxy.resume();
  window.resumed = load.since_start();
  std::this_thread::sleep_for(4s);
  return window;
}

// Every request answered within the deadline and its slack, with 200 or the
// 500 of `error_body`; every request that began RECOVERY after the packets
// came back answered 200.
void expect_bounded(const std::vector<Timed>& done, const StallWindow& window, const std::string& error_body) {
  ASSERT_FALSE(done.empty());
  Clock::duration longest{};
  std::size_t after_recovery = 0;
  std::size_t refused = 0;
  std::optional<Clock::duration> first_success_after;
  for (const Timed& t : done) {
    if (!t.took) {
      ADD_FAILURE() << "a request begun at " << seconds(t.began) << " s got no answer";
      continue;
    }
    longest = std::max(longest, *t.took);
    if (*t.took > DEADLINE + SLACK) {
      ADD_FAILURE() << "a request begun at " << seconds(t.began) << " s waited " << seconds(*t.took) << " s";
    }
    if (t.status == 500) {
      ++refused;
      EXPECT_EQ(t.body, error_body);
    } else {
      EXPECT_EQ(t.status, 200) << t.body;
    }
    if (t.began >= window.resumed && t.status == 200 && (!first_success_after || t.began < *first_success_after)) {
      first_success_after = t.began;
    }
    if (t.began >= window.resumed + RECOVERY) {
      ++after_recovery;
      EXPECT_EQ(t.status, 200) << "begun " << seconds(t.began - window.resumed) << " s after the packets came back";
    }
  }
  EXPECT_GT(refused, 0u) << "the stall refused nothing: it was not in the way";
  EXPECT_GT(after_recovery, 0u);
  ASSERT_TRUE(first_success_after.has_value());
  std::printf("%zu requests, %zu answered 500; longest wait %.3f s (deadline %.1f s); first success %.3f s after "
              "the packets came back\n",
              done.size(), refused, seconds(longest), seconds(DEADLINE),
              seconds(*first_success_after - window.resumed));
}

// The ERROR lines the relay wrote after the first `offset` bytes of its log.
std::vector<std::string> errors_since(const RelayProcess& relay, std::size_t offset) {
  const std::string out = relay.stdout_text();
  return lines_with(out.substr(std::min(offset, out.size())), " ERROR ");
}

std::string request(const std::string& method, const std::string& target, const VaultClient& c,
                    const std::string& body = {}) {
  Headers h = c.headers();
  if (!body.empty()) h.emplace_back("content-type", "application/json");
  return request_text(method, target, h, body);
}

// While PostgreSQL's packets are stopped, 24 clients (three per pooled
// connection) push and pull through one relay: each request waits no
// longer than the deadline plus 1 s, the stuck connections hold none of the
// pool's places past it, one ERROR line tells of the outage, and every
// request begun 2 s after the packets flow again succeeds.
TEST(PostgresDeadline, StoppedPacketsHoldNoRequestPastTheDeadline) {
  PostgresDatabase db(required_test_postgres_uri());
  const std::string server = db.uri();
  const std::smatch port = [&] {
    std::smatch m;
    if (!std::regex_search(server, m, std::regex(R"(:(\d+)/)"))) throw std::runtime_error("no port in " + server);
    return m;
  }();
  FaultProxy proxy("127.0.0.1", static_cast<unsigned short>(std::stoi(port[1].str())));
  TempDir dir;
  RelayProcess relay({.args = {"--p2p-port", "0", "--db", with_port(server, proxy.port()), "--storage-key",
                               dir.path() + "/key", "--db-timeout", std::to_string(DEADLINE.count())}});
  const VaultClient vault{relay.port(), random_vault_id(), "tok"};
  ASSERT_EQ(vault.register_vault().status, 200);
  const std::size_t offset = relay.stdout_text().size();

  TimedLoad load(
      relay.port(), 24,
      [&](unsigned client, unsigned round) {
        if (round % 2 == 1) return request("GET", "/vault/" + vault.vault + "/ops", vault);
        const Batch batch{.ops = {op_json(fmt::format("device-{}", client), round + 1, "[1,2,3]")}};
        return request("POST", "/vault/" + vault.vault + "/ops", vault, batch.json());
      },
      3 * DEADLINE + 5s);
  const StallWindow window = stall_under_load(proxy, load);
  const std::vector<Timed> done = load.stop();

  expect_bounded(done, window, R"({"error":"internal database error"})");
  EXPECT_THAT(errors_since(relay, offset), ::testing::ElementsAre(HasSubstr("PostgreSQL unavailable: ")));
  EXPECT_EQ(lines_with(relay.stdout_text().substr(offset), "PostgreSQL reachable again").size(), 1u);
}

// The same with Redis in stateless mode: clients register vaults and push
// to them (a SET, a GET and a PUBLISH each time) while Redis's packets are
// stopped.
TEST(RedisDeadline, StoppedPacketsHoldNoRequestPastTheDeadline) {
  const std::string server = required_test_redis_uri();
  FaultProxy proxy("127.0.0.1", static_cast<unsigned short>(std::stoi(server.substr(server.rfind(':') + 1))));
  RelayProcess relay({.args = {"--mode", "stateless", "--p2p-port", "0", "--redis", with_port(server, proxy.port()),
                               "--redis-timeout", std::to_string(DEADLINE.count())}});
  const std::size_t offset = relay.stdout_text().size();

  std::vector<std::string> vaults(24);
  TimedLoad load(
      relay.port(), 24,
      [&](unsigned client, unsigned round) {
        if (round % 2 == 0) vaults[client] = random_vault_id();  // each thread touches its own entry only
        const VaultClient vault{relay.port(), vaults[client], "tok"};
        if (round % 2 == 0) return request("POST", "/vault/" + vault.vault + "/register", vault);
        const Batch batch{.ops = {op_json("device", round, "[1,2,3]")}};
        return request("POST", "/vault/" + vault.vault + "/ops", vault, batch.json());
      },
      3 * DEADLINE + 5s);
  const StallWindow window = stall_under_load(proxy, load);
  const std::vector<Timed> done = load.stop();

  // A push whose registration was refused in the stall is refused (401) once
  // Redis is back: that vault was never registered.
  std::vector<Timed> answered;
  for (const Timed& t : done) {
    if (t.status != 401) answered.push_back(t);
  }
  expect_bounded(answered, window, R"({"error":"internal error"})");
  EXPECT_THAT(errors_since(relay, offset), ::testing::ElementsAre(HasSubstr("Redis unavailable: ")));
  EXPECT_EQ(lines_with(relay.stdout_text().substr(offset), "Redis reachable again").size(), 1u);
}

// The process's resident size, or its peak since the last reset_peak(), in
// bytes.
std::size_t status_bytes(int pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  }
  throw std::runtime_error(field + " not found");
}
void reset_peak(int pid) {
  std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid));
  clear << "5";
  if (!clear.flush()) throw std::runtime_error("cannot reset the peak resident size");
}

// Redis answers a registration with 15 bytes announcing an array of 40
// million elements: the relay answers that request 500, logs one ERROR
// line, spends less than its reply budget on it (its peak resident size
// meanwhile), drops the connection and goes on serving on a new one.
TEST(RedisHostileReply, AHugeAnnouncedArrayCostsLessThanTheReplyBudget) {
  const std::string server = required_test_redis_uri();
  FaultProxy proxy("127.0.0.1", static_cast<unsigned short>(std::stoi(server.substr(server.rfind(':') + 1))));
  RelayProcess relay({.args = {"--mode", "stateless", "--p2p-port", "0", "--redis", with_port(server, proxy.port()),
                               "--redis-timeout", std::to_string(DEADLINE.count())}});
  ASSERT_EQ((VaultClient{relay.port(), random_vault_id(), "tok"}.register_vault().status), 200);
  const std::size_t offset = relay.stdout_text().size();
  reset_peak(relay.pid());
  const std::size_t before = status_bytes(relay.pid(), "VmRSS:");

  const std::string reply = "*40000000\r\n:1\r\n";
  ASSERT_EQ(reply.size(), 15u);
  proxy.answer_next("SET", reply);
  const VaultClient refused{relay.port(), random_vault_id(), "tok"};
  const auto began = Clock::now();
  const HttpReply answer = refused.register_vault();
  const auto took = Clock::now() - began;
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"error":"internal error"})");
  EXPECT_LE(took, DEADLINE + SLACK);
  const std::size_t peak = status_bytes(relay.pid(), "VmHWM:");  // read once: it may still grow
  const std::size_t cost = peak - std::min(before, peak);
  EXPECT_LT(cost, REDIS_REPLY_BUDGET);
  std::printf("the 15-byte reply cost %zu KiB of peak resident size (budget %zu MiB), answered in %.3f s\n", cost >> 10,
              REDIS_REPLY_BUDGET >> 20, seconds(took));

  // Served again on a new connection.
  EXPECT_TRUE(wait_until(
      [&] {
        return VaultClient{relay.port(), random_vault_id(), "tok"}.register_vault().status == 200;
      },
      5s));
  const VaultClient later{relay.port(), random_vault_id(), "tok"};
  ASSERT_EQ(later.register_vault().status, 200);
  EXPECT_EQ(later.push(Batch{.ops = {op_json("device", 1, "[1]")}}).status, 200);
  EXPECT_THAT(errors_since(relay, offset), ::testing::ElementsAre(HasSubstr("Redis unavailable: ")));
  EXPECT_TRUE(relay.wait_for_log("Redis reachable again", 5s));
}

}  // namespace
}  // namespace tarnwick::testing
