// Pairing across relays sharing one Redis (--redis), through the
// real binary: each step of a pairing through another instance, concurrent
// collections of one bundle over every instance, the per-vault limit counted
// across instances, and Redis going away and coming back under a cluster.
#include "tests/integration/redis_server.h"
#include "tests/integration/relay_cluster.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

using ::testing::Each;
using namespace std::chrono_literals;

const std::string HOST_DEVICE = "11111111-2222-4333-8444-555555555555";
const std::string JOIN_DEVICE = "99999999-8888-4777-a666-555555555555";
const std::string VAULT_TOKEN = "vault token";
// base64url of 16, 32 and 64 bytes.
const std::string SPAKE = "AAECAwQFBgcICQoLDA0ODw";
const std::string KEY = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
// 64 bytes take 86 base64url characters without padding. These carry 516 bits, so the last four
// are unused, and the closing A leaves them at zero.
const std::string SIGNATURE = std::string(85, 'B') + "A";
const std::string OK_TRUE = R"({"accepted":true})";
const std::string INTERNAL_ERROR = R"({"error":"internal error"})";
// The x delimiter is needed because the text itself has a parenthesis followed by a quote, which
// would end a plain raw string after max=64.
const std::string VAULT_FULL = R"x({"error":"too many active pair sessions for vault (max=64)"})x";

RelayCluster::Options stateless_cluster(std::string redis_uri) {
  return {.redis_uri = std::move(redis_uri), .args = {"--mode", "stateless"}};
}

// The two sides hold separate tokens: the host's is used to poll client-auth and upload the
// bundle, the joiner's to read the join info, post client-auth and collect. Each side confirms
// with its own.
struct Session {
  std::string id;
  std::string host_token;
  std::string join_token;
};

// One pairing request to `relay`, with the protocol header and the token as
// bearer token.
HttpReply call(const RelayProcess& relay, const std::string& method, const std::string& target,
               const std::string& token, const std::optional<std::string>& body = std::nullopt) {
  Headers headers{{"x-tarnwick-protocol", "3"}, {"authorization", "Bearer " + token}};
  if (body) headers.emplace_back("content-type", "application/json");
  return relay.request(method, target, headers, body.value_or(""));
}

std::string create_body(const std::string& vault) {
  return fmt::format(R"({{"vault_id":"{}","host_device_id":"{}","host_spake_msg_b64":"{}","challenge_b64":"{}",)"
                     R"("ttl_ms":0}})",
                     vault, HOST_DEVICE, SPAKE, KEY);
}

// The poll in the first test expects this exact text back inside the relay's reply, so the order
// of the fields matters as much as their values.
std::string client_auth_payload() {
  return fmt::format(R"({{"client_spake_msg_b64":"{}","device_id":"{}","exchange_key_b64":"{}",)"
                     R"("signing_key_b64":"{}","proof_signature_b64":"{}"}})",
                     SPAKE, JOIN_DEVICE, KEY, KEY, SIGNATURE);
}

HttpReply create_raw(const RelayProcess& relay, const std::string& vault) {
  return call(relay, "POST", "/pair/sessions", VAULT_TOKEN, create_body(vault));
}

// The session of a create's 200 reply; an empty one (and a failure) otherwise.
Session session_of(const HttpReply& reply) {
  // EXPECT rather than ASSERT, because the fatal macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(reply.status, 200) << reply.body;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (reply.status != 200 || parser.parse(reply.body).get(root)) return {};
  // The strings are copied, since the views simdjson gives point into the parser, which ends with
  // this function.
  return {std::string(root["session_id"].get_string().value_unsafe()),
          std::string(root["host_token"].get_string().value_unsafe()),
          std::string(root["join_token"].get_string().value_unsafe())};
}

std::string path(const Session& s, const std::string& tail) { return "/pair/sessions/" + s.id + "/" + tail; }

// The steps after the create that lead to an uploaded bundle, each through
// the next instance.
void upload(RelayCluster& cluster, const Session& s, const std::string& bundle, std::size_t first = 0) {
  // With three instances and first = 1, the four steps go through instances 1, 2, 0 and 1.
  const auto at = [&](std::size_t k) -> const RelayProcess& { return cluster[(first + k) % cluster.size()]; };
  ASSERT_EQ(call(at(0), "POST", path(s, "client-auth"), s.join_token,
                 R"({"client_auth":)" + client_auth_payload() + "}")
                .body,
            OK_TRUE);
  ASSERT_EQ(call(at(1), "POST", path(s, "confirm"), s.host_token, R"({"accepted":true})").body, OK_TRUE);
  ASSERT_EQ(call(at(2), "POST", path(s, "confirm"), s.join_token, R"({"accepted":true})").body, OK_TRUE);
  ASSERT_EQ(call(at(3), "POST", path(s, "bundle"), s.host_token, R"({"bundle_b64":")" + bundle + "\"}").body, OK_TRUE);
}

// Byte-exact, without spaces: tests compare whole bodies with it and take its length as the
// content-length expected of a HEAD.
std::string ready(const std::string& bundle) { return R"({"status":"ready","bundle_b64":")" + bundle + "\"}"; }
const std::string CONSUMED = R"({"status":"consumed"})";

// `n` requests at once, request i through cluster[i % size]; the replies.
std::vector<HttpReply> at_once(RelayCluster& cluster, std::size_t n,
                               const std::function<HttpReply(const RelayProcess&)>& request) {
  // Sized up front so that each thread writes an element of its own: no lock is needed and the
  // vector never reallocates.
  std::vector<HttpReply> replies(n);
  // Holds the threads back until the last one has arrived, so the requests are released together
  // instead of trailing behind thread creation.
  std::latch start(static_cast<std::ptrdiff_t>(n));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    // i is copied because the loop changes it; the other captures are references, valid since the
    // threads are joined before the function returns.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[i] = request(cluster[i % cluster.size()]);
    });
  }
  for (auto& t : threads) t.join();
  return replies;
}

// Groups equal outcomes under a key such as 200 {"status":"consumed"}, so one map comparison pins
// down both the kinds of reply and their numbers.
std::map<std::string, std::size_t> tally(const std::vector<HttpReply>& replies) {
  std::map<std::string, std::size_t> out;
  for (const auto& r : replies) ++out[fmt::format("{} {}", r.status, r.body)];
  return out;
}

class RedisPairingRoad : public ::testing::TestWithParam<const char*> {};

TEST_P(RedisPairingRoad, EachStepThroughAnotherInstanceSeesWhatTheOthersStored) {
  const bool stateless = std::string(GetParam()) == "stateless";
  RelayCluster cluster({.redis_uri = required_test_redis_uri(), .args = {"--mode", GetParam()}});
  // A random vault keeps tests that share the run's Redis out of each other's sessions and counts.
  const std::string vault = random_vault_id();
  // Store-and-forward instances here have databases of their own: the vault
  // is registered with each. Stateless ones share registrations in Redis.
  for (std::size_t i = stateless ? 2 : 0; i < cluster.size(); ++i) {
    // Starting at 2 registers a stateless vault through the last instance alone, while the create
    // below goes through the first. The inner parentheses keep the macro from splitting its
    // arguments at the commas inside the braces.
    ASSERT_EQ((VaultClient{cluster[i].port(), vault, VAULT_TOKEN}.register_vault().status), 200);
  }

  const Session s = session_of(create_raw(cluster[0], vault));
  auto info = call(cluster[1], "GET", path(s, "join"), s.join_token);
  EXPECT_EQ(info.status, 200);
  EXPECT_THAT(info.body,
              ::testing::StartsWith(fmt::format(
                  R"({{"vault_id":"{}","host_device_id":"{}","host_spake_msg_b64":"{}","challenge_b64":"{}",)", vault,
                  HOST_DEVICE, SPAKE, KEY)));
  EXPECT_EQ(call(cluster[2], "POST", path(s, "client-auth"), s.join_token,
                 R"({"client_auth":)" + client_auth_payload() + "}")
                .body,
            OK_TRUE);
  // The host polls through an instance that did not take the client-auth, and must read the
  // joiner's payload unchanged, with both confirmations still false.
  EXPECT_EQ(call(cluster[0], "GET", path(s, "client-auth"), s.host_token).body,
            R"({"ready":true,"client_auth":)" + client_auth_payload() +
                R"(,"host_confirmed":false,"join_confirmed":false,"rejected":false})");
  EXPECT_EQ(call(cluster[1], "POST", path(s, "confirm"), s.host_token, R"({"accepted":true})").body, OK_TRUE);
  EXPECT_EQ(call(cluster[2], "POST", path(s, "confirm"), s.join_token, R"({"accepted":true})").body, OK_TRUE);
  const std::string bundle = KEY + KEY;
  EXPECT_EQ(call(cluster[0], "POST", path(s, "bundle"), s.host_token, R"({"bundle_b64":")" + bundle + "\"}").body,
            OK_TRUE);
  // A look through one instance does not spend the collection of another.
  auto head = call(cluster[2], "HEAD", path(s, "bundle"), s.join_token);
  // HEAD carries no body, so the length header is what shows that the bundle is ready: it must
  // match the full reply a GET would give.
  EXPECT_EQ(head.header("content-length"), std::to_string(ready(bundle).size()));
  EXPECT_EQ(call(cluster[1], "GET", path(s, "bundle"), s.join_token).body, ready(bundle));
  // The one collection went through instance 1, yet each instance must now report the session as
  // consumed.
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(call(cluster[i], "GET", path(s, "bundle"), s.join_token).body, CONSUMED);
    EXPECT_EQ(call(cluster[i], "GET", path(s, "join"), s.join_token).body,
              R"({"error":"pair session already consumed"})");
    EXPECT_EQ(call(cluster[i], "GET", path(s, "client-auth"), s.join_token).status, 401);
  }
}

// "Redis": the run's Redis fixture starts the server these need.
INSTANTIATE_TEST_SUITE_P(RedisModes, RedisPairingRoad, ::testing::Values("store-and-forward", "stateless"),
                         [](const auto& info) {
                           // GoogleTest allows no dashes in test names, so the mode cannot serve
                           // as the name as it stands.
                           return std::string(info.param) == "stateless" ? "Stateless" : "StoreAndForward";
                         });

TEST(RedisPairing, FortyCollectionsAtOnceOverThreeInstancesGetTheBundleOnce) {
  RelayCluster cluster(stateless_cluster(required_test_redis_uri()));
  const std::string vault = random_vault_id();
  ASSERT_EQ((VaultClient{cluster[0].port(), vault, VAULT_TOKEN}.register_vault().status), 200);
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The round also picks the instance, which works because three rounds match the cluster's
    // default of three instances; a higher index would throw.
    const Session s = session_of(create_raw(cluster[round], vault));
    const std::string bundle = fmt::format("{}{}", KEY, round);
    // In round 1 the steps use instances 1, 2, 0 and 1, so the bundle is uploaded through the
    // instance that created the session.
    upload(cluster, s, bundle, round);
    auto replies = at_once(cluster, 40, [&](const RelayProcess& relay) {
      return call(relay, "GET", path(s, "bundle"), s.join_token);
    });
    // The maps must match entirely, so a second delivery, an error or a lost bundle would each
    // fail the test.
    EXPECT_EQ(tally(replies),
              (std::map<std::string, std::size_t>{{"200 " + ready(bundle), 1}, {"200 " + CONSUMED, 39}}));
  }
}

TEST(RedisPairing, TheSixtyFifthLiveSessionOfAVaultIsRefusedWhereverItIsCreated) {
  RelayCluster cluster(stateless_cluster(required_test_redis_uri()));
  const std::string vault = random_vault_id();
  ASSERT_EQ((VaultClient{cluster[1].port(), vault, VAULT_TOKEN}.register_vault().status), 200);
  // 80 creates at once over the three instances: 64 get in.
  auto replies = at_once(cluster, 80, [&](const RelayProcess& relay) { return create_raw(relay, vault); });
  std::vector<Session> created;
  std::vector<std::string> refusals;
  for (const auto& r : replies) {
    if (r.status == 200) {
      created.push_back(session_of(r));
    } else {
      refusals.push_back(fmt::format("{} {}", r.status, r.body));
    }
  }
  EXPECT_EQ(created.size(), 64u);
  EXPECT_EQ(refusals.size(), 16u);
  // Each also holds for an empty list, so the count of 16 above is what proves there were
  // refusals.
  EXPECT_THAT(refusals, Each("429 " + VAULT_FULL));
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    SCOPED_TRACE(i);
    auto again = create_raw(cluster[i], vault);
    EXPECT_EQ(again.status, 429);
    EXPECT_EQ(again.body, VAULT_FULL);
  }
  // A consumed session leaves the count, wherever it was collected.
  ASSERT_FALSE(created.empty());
  upload(cluster, created.front(), KEY, 1);
  ASSERT_EQ(call(cluster[2], "GET", path(created.front(), "bundle"), created.front().join_token).body, ready(KEY));
  // The collection brought the count from 64 to 63. This create fills it again, so the next one,
  // through another instance, is refused.
  EXPECT_EQ(create_raw(cluster[0], vault).status, 200);
  EXPECT_EQ(create_raw(cluster[1], vault).body, VAULT_FULL);
}

// Runs a server of its own, as halting the run's shared Redis would disturb the other tests using
// it. The server is declared before the cluster and so outlives it, which RelayCluster requires of
// its caller.
TEST(RedisPairingOutage, StepsAnswer500WhileRedisIsAwayAndPairingWorksOnceItIsBack) {
  RedisServer server;
  RelayCluster cluster(stateless_cluster(server.uri()));
  const std::string vault = random_vault_id();
  const VaultClient registrar{cluster[0].port(), vault, VAULT_TOKEN};
  ASSERT_EQ(registrar.register_vault().status, 200);

  // First away for a while, then restarted at once; a pairing is under way
  // each time.
  for (std::size_t outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(fmt::format("outage {}", outage));
    // Created and uploaded while Redis is up, so that the requests during the outage name a
    // session that did exist.
    const Session before = session_of(create_raw(cluster[outage], vault));
    upload(cluster, before, KEY, outage);
    if (outage == 1) {
      server.halt();
      for (std::size_t i = 0; i < cluster.size(); ++i) {
        SCOPED_TRACE(fmt::format("instance {}", i));
        // The initializers run in order, so the eight requests have been sent and answered before
        // the first reply is checked.
        const struct {
          const char* name;
          HttpReply reply;
        } requests[] = {
            {"create", create_raw(cluster[i], vault)},
            {"join info", call(cluster[i], "GET", path(before, "join"), before.join_token)},
            {"client auth", call(cluster[i], "POST", path(before, "client-auth"), before.join_token,
                                 R"({"client_auth":)" + client_auth_payload() + "}")},
            {"poll", call(cluster[i], "GET", path(before, "client-auth"), before.host_token)},
            {"upload", call(cluster[i], "POST", path(before, "bundle"), before.host_token, R"({"bundle_b64":"AA"})")},
            {"confirm", call(cluster[i], "POST", path(before, "confirm"), before.host_token, R"({"accepted":false})")},
            {"collection", call(cluster[i], "GET", path(before, "bundle"), before.join_token)},
            {"look", call(cluster[i], "HEAD", path(before, "bundle"), before.join_token)},
        };
        for (const auto& r : requests) {
          SCOPED_TRACE(r.name);
          EXPECT_EQ(r.reply.status, 500);
          if (std::string(r.name) != "look") {
            EXPECT_EQ(r.reply.body, INTERNAL_ERROR);
          }
        }
      }
      server.resume();
    } else {
      server.restart();
    }

    for (std::size_t i = 0; i < cluster.size(); ++i) {
      // Each instance reconnects on its own, so each log is awaited. The logs run on across
      // outages, so the count to reach is 1 and then 2.
      ASSERT_TRUE(wait_until(
          [&] { return lines_with(cluster[i].stdout_text(), "Redis reachable again").size() == outage; }, 20s))
          << "instance " << i;
    }
    // The test server kept nothing: the vault registers again, the session
    // under way is gone, and a new pairing runs across the instances.
    ASSERT_TRUE(wait_until([&] { return registrar.register_vault().status == 200; }, 20s));
    EXPECT_EQ(call(cluster[0], "GET", path(before, "bundle"), before.join_token).body, R"({"status":"expired"})");
    EXPECT_EQ(call(cluster[1], "GET", path(before, "join"), before.join_token).body,
              R"({"error":"pair session not found or expired"})");
    const Session after = session_of(create_raw(cluster[2], vault));
    upload(cluster, after, KEY, 0);
    EXPECT_EQ(call(cluster[1], "GET", path(after, "bundle"), after.join_token).body, ready(KEY));

    for (std::size_t i = 0; i < cluster.size(); ++i) {
      SCOPED_TRACE(fmt::format("instance {}", i));
      const std::string log = cluster[i].stdout_text();
      // One line per outage, although in the first one eight requests failed on each instance.
      EXPECT_EQ(lines_with(log, "ERROR tarnwick_relay: Redis unavailable: ").size(), outage) << log;
      // The lines counted above contain ERROR too, so equal counts mean that nothing else was
      // logged as an error.
      EXPECT_EQ(lines_with(log, "ERROR").size(), outage) << log;
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
