// The metrics listener through the real binary: its own port, the text
// format, 404/405, and the counters scraped before and after a push, a pull,
// a stateless hand-over and a pairing road, moving exactly as they should;
// no label value ever holds a vault id or token; without --metrics-listen
// nothing of it exists. (The relay node's metrics are checked with js-libp2p
// peers in tests/interop.)
#include "tests/integration/metrics_scrape.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string VAULT = "3b9e2c4d-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
const std::string TOKEN = "metrics-test-token";
// The route label carries the template, not the requested path, which is what keeps the vault id
// out of the label values.
const std::string OPS_ROUTE = "/vault/{vault_id}/ops";

// A relay with metrics on a port of its own (127.0.0.1:0, the bound port
// read from its log).
struct MeteredRelay {
  explicit MeteredRelay(std::vector<std::string> args) : relay(options(std::move(args))) {
    metrics_port = metrics_port_from_log(relay);
  }
  static RelayProcess::Options options(std::vector<std::string> args) {
    args.insert(args.end(), {"--metrics-listen", "127.0.0.1:0", "--p2p-port", "0"});
    return RelayProcess::Options{.args = args};
  }
  Scrape scrape() const { return scrape_metrics(metrics_port); }
  // The relay counts a request once its answer is handed to the socket, a
  // moment after which the client may already have read it: a scrape taken
  // at once can miss the last requests. This one is taken again (for up to
  // 5 s) until `counted` holds; the test's checks then read it.
  Scrape scrape_until(const std::function<bool(const Scrape&)>& counted) const {
    Scrape s = scrape();
    for (int i = 0; i < 250 && !counted(s); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = scrape();
    }
    return s;
  }

  RelayProcess relay;
  unsigned short metrics_port = 0;
};

// The engine label depends on which store the run was set up with. Only the presence of the
// variable counts, so setting it to an empty string still selects postgres.
const char* commit_engine() { return std::getenv("TARNWICK_TEST_POSTGRES") ? "postgres" : "sqlite"; }

TEST(MetricsEndpoint, ServesTheTextFormatOnItsOwnPortOnly) {
  MeteredRelay m({});
  ASSERT_NE(m.metrics_port, 0);
  ASSERT_NE(m.metrics_port, m.relay.port());

  auto got = http_request(m.metrics_port, "GET", "/metrics");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(got.body, HasSubstr("# TYPE tarnwick_relay_http_requests_total counter\n"));
  EXPECT_THAT(got.body, HasSubstr("# TYPE tarnwick_relay_http_request_duration_seconds histogram\n"));
  EXPECT_THAT(got.body, HasSubstr("# TYPE tarnwick_relay_p2p_connections gauge\n"));
  EXPECT_NO_THROW(parse_scrape(got.body));

  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"HEAD", "/metrics", 200},  {"GET", "/", 404},         {"GET", "/health", 404},  // the API's routes are not here
      {"GET", "/metrics/x", 404}, {"POST", "/metrics", 405}, {"DELETE", "/metrics", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto reply = http_request(m.metrics_port, c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(reply.header("allow"), "GET,HEAD");
    }
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(reply.body, "");
    }
  }
  // And the API does not serve it.
  EXPECT_EQ(m.relay.request("GET", "/metrics").status, 404);
}

TEST(MetricsEndpoint, WithoutTheOptionNothingIsServedOrLogged) {
  RelayProcess relay(RelayProcess::Options{.args = {"--p2p-port", "0"}});
  auto reply = relay.request("GET", "/metrics");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "");
  // The word must not occur anywhere in the log, and this is read after a request to /metrics, so
  // that request must not be logged with its path either.
  EXPECT_THAT(relay.stdout_text(), Not(HasSubstr("metrics")));
}

TEST(MetricsEndpoint, AnUnbindableAddressEndsTheProcessWithStatusOne) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  RelayProcess relay(
      RelayProcess::Options{.args = {"--metrics-listen", address, "--p2p-port", "0"}, .wait_healthy = false});
  EXPECT_EQ(relay.wait_exit(std::chrono::seconds(10)), 1);
  EXPECT_THAT(relay.stdout_text(), HasSubstr("failed to bind metrics listener to " + address + ": "));
}

// Every label value of every series: none may name the vault or the token.
void expect_no_identifiers(const Scrape& scrape, const std::vector<std::string>& secrets) {
  for (const auto& [series, value] : scrape.values) {
    // The key holds the metric name and the label names as well as the values, so a secret in any
    // of those is caught too.
    for (const auto& secret : secrets) EXPECT_THAT(series, Not(HasSubstr(secret)));
  }
}

TEST(MetricsStore, PushAndPullMoveTheirCountersExactly) {
  MeteredRelay m({});
  VaultClient client{m.relay.port(), VAULT, TOKEN};
  ASSERT_EQ(client.register_vault().status, 200);
  const Scrape before = m.scrape();
  EXPECT_EQ(before.value("tarnwick_relay_stored_vaults"), 1);
  EXPECT_EQ(before.value("tarnwick_relay_stored_bytes"), 0);

  // Three ops of 100, 200 and 300 payload bytes; a second push of one of
  // them again stores nothing new; one refused push (no token).
  Batch batch;
  batch.ops = {op_json("dev-a", 1, bytes_json(100)), op_json("dev-a", 2, bytes_json(200)),
               op_json("dev-a", 3, bytes_json(300))};
  ASSERT_EQ(client.push(batch).body, R"({"accepted":3})");
  Batch again;
  again.ops = {op_json("dev-a", 3, bytes_json(300))};
  ASSERT_EQ(client.push(again).body, R"({"accepted":0})");
  VaultClient stranger{m.relay.port(), VAULT, ""};
  ASSERT_EQ(stranger.push(batch).status, 401);
  ASSERT_EQ(client.pull().status, 200);
  ASSERT_EQ(m.relay.request("GET", "/no/such/path").status, 404);
  const Scrape after = m.scrape_until([&](const Scrape& s) {
    auto requests = [&](const std::string& route, const char* method, const char* status) {
      const Labels labels{{"route", route}, {"method", method}, {"status", status}};
      return s.value("tarnwick_relay_http_requests_total", labels) -
             before.value("tarnwick_relay_http_requests_total", labels);
    };
    return requests(OPS_ROUTE, "POST", "200") >= 2 && requests(OPS_ROUTE, "POST", "401") >= 1 &&
           requests(OPS_ROUTE, "GET", "200") >= 1 && requests("unmatched", "GET", "404") >= 1;
  });

  auto delta = [&](const std::string& name, const Labels& labels = {}) {
    return after.value(name, labels) - before.value(name, labels);
  };
  EXPECT_EQ(delta("tarnwick_relay_pushes_total"), 2);
  EXPECT_EQ(delta("tarnwick_relay_ops_accepted_total"), 3);
  EXPECT_EQ(delta("tarnwick_relay_pulls_total"), 1);
  EXPECT_EQ(after.value("tarnwick_relay_stored_bytes"), 600);
  EXPECT_EQ(after.value("tarnwick_relay_stored_vaults"), 1);
  EXPECT_EQ(delta("tarnwick_relay_http_requests_total", {{"route", OPS_ROUTE}, {"method", "POST"}, {"status", "200"}}),
            2);
  EXPECT_EQ(delta("tarnwick_relay_http_requests_total", {{"route", OPS_ROUTE}, {"method", "POST"}, {"status", "401"}}),
            1);
  EXPECT_EQ(delta("tarnwick_relay_http_requests_total", {{"route", OPS_ROUTE}, {"method", "GET"}, {"status", "200"}}),
            1);
  EXPECT_EQ(delta("tarnwick_relay_http_requests_total", {{"route", "unmatched"}, {"method", "GET"}, {"status", "404"}}),
            1);
  // Three POSTs on the route, each observed once by the histogram, and the
  // +Inf bucket holds them all.
  EXPECT_EQ(delta("tarnwick_relay_http_request_duration_seconds_count", {{"route", OPS_ROUTE}, {"method", "POST"}}), 3);
  EXPECT_EQ(delta("tarnwick_relay_http_request_duration_seconds_bucket",
                  {{"route", OPS_ROUTE}, {"method", "POST"}, {"le", "+Inf"}}),
            3);
  EXPECT_GT(delta("tarnwick_relay_http_request_duration_seconds_sum", {{"route", OPS_ROUTE}, {"method", "POST"}}), 0);
  // The two pushes that reached the store each committed (the refused one
  // never got there); alone, each is a group of its own.
  EXPECT_EQ(delta("tarnwick_relay_store_commit_duration_seconds_count", {{"engine", commit_engine()}}), 2);
  expect_no_identifiers(after, {VAULT, TOKEN, "dev-a"});
}

TEST(MetricsStateless, AWaitingPullIsCountedAndItsPayloadForwarded) {
  MeteredRelay m({"--mode", "stateless"});
  VaultClient client{m.relay.port(), VAULT, TOKEN};
  ASSERT_EQ(client.register_vault().status, 200);
  const Scrape before = m.scrape();
  EXPECT_EQ(before.value("tarnwick_relay_waiting_pulls"), 0);
  // has() is needed here: value() would give 0 both for an absent series and for one that stands
  // at 0.
  EXPECT_FALSE(before.has("tarnwick_relay_stored_bytes"));  // nothing is stored in this mode

  auto pending = client.pull_pending("wait_ms=10000");
  // Bounded: the pull is counted once the relay has subscribed it.
  Scrape waiting = m.scrape();
  // 200 rounds of 25 ms make about five seconds of sleeping, half of the ten seconds the pull may
  // wait, so a slow start is tolerated while the pull is still open.
  for (int i = 0; i < 200 && waiting.value("tarnwick_relay_waiting_pulls") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    waiting = m.scrape();
  }
  // The push must not go out before this holds. In this mode nothing is stored, so the push needs
  // a pull already waiting to receive it.
  ASSERT_EQ(waiting.value("tarnwick_relay_waiting_pulls"), 1);

  Batch batch;
  batch.ops = {op_json("dev-a", 1, bytes_json(10)), op_json("dev-a", 2, bytes_json(10))};
  ASSERT_EQ(client.push(batch).status, 200);
  auto answer = pending->wait(std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  ASSERT_EQ(parse_pull(answer->body).ops.size(), 2u);

  const Scrape after = m.scrape();
  auto delta = [&](const std::string& name) { return after.value(name) - before.value(name); };
  // The gauge has to fall back once the pull is answered.
  EXPECT_EQ(after.value("tarnwick_relay_waiting_pulls"), 0);
  // Forwarding counts payloads and not ops: one push with two ops to one waiting pull adds 1 here
  // and 2 to the accepted ops.
  EXPECT_EQ(delta("tarnwick_relay_forwarded_payloads_total"), 1);
  EXPECT_EQ(delta("tarnwick_relay_pulls_total"), 1);
  EXPECT_EQ(delta("tarnwick_relay_pushes_total"), 1);
  EXPECT_EQ(delta("tarnwick_relay_ops_accepted_total"), 2);
  expect_no_identifiers(after, {VAULT, TOKEN});
}

// Takes the first "member":"value" pair by regular expression and stops at the next quote, so it
// suits ids and tokens but not values with escaped quotes. No match gives an empty string.
std::string json_text(const std::string& body, const std::string& member) {
  std::smatch match;
  if (!std::regex_search(body, match, std::regex("\"" + member + "\":\"([^\"]*)\""))) return {};
  return match[1].str();
}

TEST(MetricsPairing, SessionsAreCountedLiveAndEndedByOutcome) {
  MeteredRelay m({});
  VaultClient vault{m.relay.port(), VAULT, TOKEN};
  ASSERT_EQ(vault.register_vault().status, 200);
  auto call = [&](const std::string& method, const std::string& target, const std::string& token,
                  const std::string& body = {}) {
    Headers headers{{"x-tarnwick-protocol", "3"}, {"authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    return m.relay.request(method, target, headers, body);
  };
  const std::string create = R"({"vault_id":")" + VAULT +
                             R"(","host_device_id":"11111111-2222-4333-8444-555555555555","host_spake_msg_b64":")" +
                             b64(16) + R"(","challenge_b64":")" + b64(32) + R"(","ttl_ms":0})";
  const std::string client_auth = R"({"client_auth":{"client_spake_msg_b64":")" + b64(16) +
                                  R"(","device_id":"99999999-8888-4777-a666-555555555555","exchange_key_b64":")" +
                                  b64(32) + R"(","signing_key_b64":")" + b64(32) + R"(","proof_signature_b64":")" +
                                  b64(64) + R"("}})";
  struct Session {
    std::string path, host, join;
  };
  auto open = [&] {
    auto created = call("POST", "/pair/sessions", TOKEN, create);
    EXPECT_EQ(created.status, 200) << created.body;
    return Session{"/pair/sessions/" + json_text(created.body, "session_id"), json_text(created.body, "host_token"),
                   json_text(created.body, "join_token")};
  };
  const Scrape before = m.scrape();
  EXPECT_EQ(before.value("tarnwick_relay_pairing_sessions"), 0);

  // One whole road, bundle collected; one rejected by the host.
  const Session done = open();
  const Session rejected = open();
  EXPECT_EQ(m.scrape().value("tarnwick_relay_pairing_sessions"), 2);
  ASSERT_EQ(call("POST", done.path + "/client-auth", done.join, client_auth).status, 200);
  ASSERT_EQ(call("POST", done.path + "/confirm", done.host, R"({"accepted":true})").status, 200);
  ASSERT_EQ(call("POST", done.path + "/confirm", done.join, R"({"accepted":true})").status, 200);
  ASSERT_EQ(call("POST", done.path + "/bundle", done.host, R"({"bundle_b64":")" + b64(48) + R"("})").status, 200);
  ASSERT_EQ(call("HEAD", done.path + "/bundle", done.join).status, 200);  // looks, does not collect
  ASSERT_THAT(call("GET", done.path + "/bundle", done.join).body, HasSubstr("\"ready\""));
  ASSERT_THAT(call("GET", done.path + "/bundle", done.join).body, HasSubstr("\"consumed\""));
  ASSERT_EQ(call("POST", rejected.path + "/client-auth", rejected.join, client_auth).status, 200);
  ASSERT_EQ(call("POST", rejected.path + "/confirm", rejected.host, R"({"accepted":false})").status, 200);

  const Scrape after = m.scrape_until([](const Scrape& s) {
    auto requests = [&](const char* method) {
      return s.value("tarnwick_relay_http_requests_total",
                     {{"route", "/pair/sessions/{session_id}/bundle"}, {"method", method}, {"status", "200"}});
    };
    return requests("GET") >= 2 && requests("HEAD") >= 1 &&
           s.value("tarnwick_relay_http_requests_total",
                   {{"route", "/pair/sessions/{session_id}/confirm"}, {"method", "POST"}, {"status", "200"}}) >= 3;
  });
  EXPECT_EQ(after.value("tarnwick_relay_pairing_sessions_created_total"), 2);
  EXPECT_EQ(after.value("tarnwick_relay_pairing_sessions_ended_total", {{"outcome", "completed"}}), 1);
  EXPECT_EQ(after.value("tarnwick_relay_pairing_sessions_ended_total", {{"outcome", "rejected"}}), 1);
  EXPECT_EQ(after.value("tarnwick_relay_http_requests_total",
                        {{"route", "/pair/sessions/{session_id}/bundle"}, {"method", "GET"}, {"status", "200"}}),
            2);
  EXPECT_EQ(after.value("tarnwick_relay_http_requests_total",
                        {{"route", "/pair/sessions/{session_id}/bundle"}, {"method", "HEAD"}, {"status", "200"}}),
            1);
  const std::string done_id = done.path.substr(done.path.rfind('/') + 1);
  expect_no_identifiers(after, {VAULT, TOKEN, done_id, done.host, done.join});
}

}  // namespace
}  // namespace tarnwick::testing
