// What every route answers alike, from the one place in the server that
// answers it: refusals of a request body (content type, JSON syntax, shape,
// length, pace), a method the path lacks, a path of no route. The tables make
// sure each route is wired to it; docs/openapi.yaml documents these answers
// and the recorded exchanges are checked against it (tests/api).
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string VAULT = "/vault/5d0e8a1f-2c3b-4d6e-9f70-81a2b3c4d5e6";
const std::string SESSION = "/pair/sessions/7a9b8c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// The routes that read a JSON body, and the first key their record requires.
const struct BodyRoute {
  std::string path;
  std::string first_key;
} BODY_ROUTES[] = {
    {VAULT + "/ops", "ops"},
    {"/pair/sessions", "vault_id"},
    {SESSION + "/client-auth", "client_auth"},
    {SESSION + "/confirm", "accepted"},
    {SESSION + "/bundle", "bundle_b64"},
};

// No protocol header and no token anywhere below: the body is refused first.
TEST(ApiAnswers, BodyRoutesRefuseMalformedBodiesAlike) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  const Headers json = {{"Content-Type", "application/json"}};
  for (const auto& route : BODY_ROUTES) {
    SCOPED_TRACE(route.path);
    auto untyped = relay.request("POST", route.path, {}, "{}");
    EXPECT_EQ(untyped.status, 415);
    EXPECT_EQ(untyped.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");

    // A JSON type of another subtype is JSON too.
    auto broken = relay.request("POST", route.path, {{"Content-Type", "application/problem+json"}}, "{\"a\":");
    EXPECT_EQ(broken.status, 400);
    EXPECT_THAT(broken.body, StartsWith("Failed to parse the request body as JSON: "));

    auto shapeless = relay.request("POST", route.path, json, "{}");
    EXPECT_EQ(shapeless.status, 422);
    EXPECT_THAT(shapeless.body, StartsWith("Failed to deserialize the JSON body into the target type: "));
    EXPECT_THAT(shapeless.body, HasSubstr("missing field `" + route.first_key + "`"));

    // Refused from its header: the body is never sent.
    PendingRequest oversized(relay.port(), "POST " + route.path +
                                               " HTTP/1.1\r\nHost: x\r\n"
                                               "Content-Type: application/json\r\nContent-Length: 83886081\r\n\r\n");
    auto too_large = oversized.wait(10s);
    ASSERT_TRUE(too_large) << "no answer to an over-long body";
    EXPECT_EQ(too_large->status, 413);
    EXPECT_EQ(too_large->body, "Failed to buffer the request body: length limit exceeded");
  }
}

// Every route but /health checks, in order, its path parameter, the protocol
// header, then the bearer token; bodies here fit their records, so the
// framework lets them through.
TEST(ApiAnswers, EveryRouteChecksItsPathThenTheProtocolThenTheToken) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  const std::string uuid = "7a9b8c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  const std::string client_auth = R"({"client_auth":{"client_spake_msg_b64":"x","device_id":")" + uuid +
                                  R"(","exchange_key_b64":"x","signing_key_b64":"x","proof_signature_b64":"x"}})";
  const struct {
    const char* method;
    std::string path;  // "{}" stands for the path parameter
    std::string body;  // empty: none sent
  } routes[] = {
      {"POST", "/vault/{}/register", ""},
      {"POST", "/vault/{}/ops", R"({"ops":[]})"},
      {"GET", "/vault/{}/ops", ""},
      {"POST", "/pair/sessions",
       R"({"vault_id":")" + uuid + R"(","host_device_id":")" + uuid +
           R"(","host_spake_msg_b64":"x","challenge_b64":"x","ttl_ms":1})"},
      {"GET", "/pair/sessions/{}/join", ""},
      {"POST", "/pair/sessions/{}/client-auth", client_auth},
      {"GET", "/pair/sessions/{}/client-auth", ""},
      {"POST", "/pair/sessions/{}/confirm", R"({"accepted":true})"},
      {"POST", "/pair/sessions/{}/bundle", R"({"bundle_b64":"x"})"},
      {"GET", "/pair/sessions/{}/bundle", ""},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(fmt::format("{} {}", r.method, r.path));
    Headers headers;
    if (!r.body.empty()) headers.emplace_back("Content-Type", "application/json");
    const auto path_with = [&](const std::string& id) {
      std::string path = r.path;
      if (auto at = path.find("{}"); at != std::string::npos) path.replace(at, 2, id);
      return path;
    };
    if (r.path.find("{}") != std::string::npos) {
      Headers complete = headers;
      complete.insert(complete.end(), {{"x-tarnwick-protocol", "3"}, {"Authorization", "Bearer t"}});
      auto bad_id = relay.request(r.method, path_with("not-a-uuid"), complete, r.body);
      EXPECT_EQ(bad_id.status, 400);
      EXPECT_THAT(bad_id.body, StartsWith("Invalid URL: Cannot parse `"));
    }
    const std::string path = path_with(uuid);
    auto unmarked = relay.request(r.method, path, headers, r.body);
    EXPECT_EQ(unmarked.status, 400);
    EXPECT_EQ(unmarked.body, R"({"error":"missing required protocol header x-tarnwick-protocol=3"})");

    Headers other_version = headers;
    other_version.emplace_back("x-tarnwick-protocol", "2");
    auto old = relay.request(r.method, path, other_version, r.body);
    EXPECT_EQ(old.status, 400);
    EXPECT_EQ(old.body, R"({"error":"unsupported protocol version '2', expected 3"})");

    Headers tokenless = headers;
    tokenless.emplace_back("x-tarnwick-protocol", "3");
    auto anonymous = relay.request(r.method, path, tokenless, r.body);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.header("content-type"), "application/json");
    EXPECT_EQ(anonymous.body, R"({"error":"missing or invalid auth token"})");
  }
}

TEST(ApiAnswers, MethodsAPathLacksAre405NamingItsMethods) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  const struct {
    const char* method;
    std::string path;
    const char* allow;
  } cases[] = {
      {"POST", "/health", "GET,HEAD"},
      {"GET", VAULT + "/register", "POST"},
      {"DELETE", VAULT + "/ops", "POST,GET,HEAD"},
      {"GET", "/pair/sessions", "POST"},
      {"POST", SESSION + "/join", "GET,HEAD"},
      {"PUT", SESSION + "/client-auth", "POST,GET,HEAD"},
      {"GET", SESSION + "/confirm", "POST"},
      {"PATCH", SESSION + "/bundle", "POST,GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
    auto reply = relay.request(c.method, c.path);
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header("allow"), c.allow);
    EXPECT_EQ(reply.body, "");
  }
  // Paths of no route, whatever the method.
  for (const std::string& path : {VAULT, SESSION, std::string("/health/"), VAULT + "/ops/x", std::string("/")}) {
    SCOPED_TRACE(path);
    auto reply = relay.request("GET", path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
  }
}

// The body's first bytes are in time, the rest never comes: once the 20 s of
// grace are over the last window falls short of 1 KiB/s, 408.
TEST(ApiAnswers, BodyThatStopsArrivingIs408) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  PendingRequest stalled(relay.port(), "POST " + SESSION +
                                           "/confirm HTTP/1.1\r\nHost: x\r\n"
                                           "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"acce");
  auto reply = stalled.wait(40s);
  ASSERT_TRUE(reply) << "no answer within 40 s to a body that stopped";
  EXPECT_EQ(reply->status, 408);
  EXPECT_EQ(reply->body, "Failed to buffer the request body: the body arrived too slowly");
}

}  // namespace
}  // namespace tarnwick::testing
