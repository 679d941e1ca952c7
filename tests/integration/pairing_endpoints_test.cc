// The pairing endpoints through the real binary: the whole pairing road in
// both relay modes, every mapping of a machine refusal to a status and text,
// the checks that run before the machine, and collection of the bundle.
//
// With TARNWICK_TEST_REDIS set (the redis.* registration), every case runs
// against three instances sharing a Redis server of the test's own (the
// limits count every session in a Redis, so tests must not share one): each
// request goes to the next instance, so every step reads what another
// instance wrote.
#include "tests/integration/redis_server.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tarnwick::testing {
namespace {

using ::testing::StartsWith;

const std::string VAULT = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
const std::string OTHER_VAULT = "7a2b3c4d-5e6f-4a1b-9c2d-abcdef012345";
// The inner spaces belong to the token: they are sent as they stand after "Bearer ", and
// registration and session creation must both read the same token from that header.
const std::string VAULT_TOKEN = "vault token with inner spaces";
const std::string OTHER_VAULT_TOKEN = "other-vault-token";
const std::string HOST_DEVICE = "11111111-2222-4333-8444-555555555555";
const std::string JOIN_DEVICE = "99999999-8888-4777-a666-555555555555";
// A well-formed UUID, so it gets past the check of the path and reaches the session lookup. An id
// such as "not-a-uuid" is refused earlier, with "Invalid URL".
const std::string UNKNOWN_SESSION = "00000000-0000-4000-8000-000000000001";

const std::string ZERO_KEY = std::string(42, 'A') + "A";  // 32 zero bytes

const std::string NO_TOKEN;  // sends no "authorization" header

// Writes a JSON string the way the relay does, because expected replies are compared as text. It
// escapes newline, quote and backslash and copies other characters unchanged, so inputs must not
// hold further control characters such as tabs. A space, "x" and a newline become five characters
// between the quotes' ends: the quote, space, x, and the two of the escape, before the closing
// quote.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// The body of a session creation, valid as it stands, so a test changes just the field it is
// about. The members are text rather than bytes, which lets a test send malformed base64 or
// surrounding whitespace.
struct CreateBody {
  std::string vault_id = VAULT;
  std::string host_device_id = HOST_DEVICE;
  std::string host_spake_msg_b64 = " " + b64(16) + "\n";  // whitespace is kept
  std::string challenge_b64 = b64(32);
  // Inserted into the JSON without quotes, so a test can send -1, 1.5, a string with its own
  // quotes, or a number as large as 18446744073709551615.
  std::string ttl_ms = "0";

  std::string json() const {
    return "{\"vault_id\":" + quoted(vault_id) + ",\"host_device_id\":" + quoted(host_device_id) +
           ",\"host_spake_msg_b64\":" + quoted(host_spake_msg_b64) + ",\"challenge_b64\":" + quoted(challenge_b64) +
           ",\"ttl_ms\":" + ttl_ms + "}";
  }
};

// The joiner's answer to the host, valid by default. The same object gives both the request and
// the payload expected back in the host's poll, so the trailing spaces of the first member also
// test that the text is kept.
struct ClientAuthBody {
  std::string client_spake_msg_b64 = b64(16) + "  ";
  std::string device_id = JOIN_DEVICE;
  std::string exchange_key_b64 = b64(32);
  std::string signing_key_b64 = b64(32);
  std::string proof_signature_b64 = b64(64);

  // The payload as the relay writes it back (same member order).
  std::string payload_json() const {
    return "{\"client_spake_msg_b64\":" + quoted(client_spake_msg_b64) + ",\"device_id\":" + quoted(device_id) +
           ",\"exchange_key_b64\":" + quoted(exchange_key_b64) + ",\"signing_key_b64\":" + quoted(signing_key_b64) +
           ",\"proof_signature_b64\":" + quoted(proof_signature_b64) + "}";
  }
  // The request wraps the payload in a client_auth member; the poll's reply carries the payload
  // under the same key, which is why the two are built apart.
  std::string json() const { return "{\"client_auth\":" + payload_json() + "}"; }
};

std::string bundle_body(const std::string& bundle) { return "{\"bundle_b64\":" + quoted(bundle) + "}"; }
std::string confirm_body(bool accepted) { return accepted ? R"({"accepted":true})" : R"({"accepted":false})"; }

std::string error_json(const std::string& text) { return "{\"error\":" + quoted(text) + "}"; }
const std::string UNAUTHORIZED = error_json("missing or invalid auth token");
// The reply to a client auth, to a positive confirmation and to a bundle upload. A rejection is
// answered with false instead.
const std::string OK_TRUE = R"({"accepted":true})";

// What a creation returns. The host token polls for the client auth and uploads the bundle; the
// join token fetches the join info, submits the client auth and collects the bundle. Either one
// may confirm, and the token tells the relay which side is doing so.
struct Session {
  std::string id;
  std::string host_token;
  std::string join_token;
  std::uint64_t expires_at_ms = 0;
};

// Wall-clock time since the Unix epoch, because expires_at_ms is compared with it. A steady clock
// has no epoch in common with the relay process.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The relays of a test: one, or three sharing a Redis (see the top).
class PairingRelays {
 public:
  explicit PairingRelays(const std::string& mode) {
    std::vector<std::string> args = {"--mode", mode, "--p2p-port", "0"};
    // The variable is just a switch here: the relays get the address of the server started on the
    // next line, so the session limits start from zero in each test that builds this object.
    if (test_redis_uri()) {
      redis_ = std::make_unique<RedisServer>();
      args.insert(args.end(), {"--redis", redis_->uri()});
    }
    // The Redis server has to exist by now, since its address is already in args. Every relay gets
    // the same arguments, and each has its own process.
    for (int i = 0; i < (redis_ ? 3 : 1); ++i) {
      relays_.push_back(std::make_unique<RelayProcess>(RelayProcess::Options{.args = args}));
    }
  }

  // The relay for the next request: each in turn.
  const RelayProcess& next() const { return *relays_[next_++ % relays_.size()]; }
  const std::vector<std::unique_ptr<RelayProcess>>& all() const { return relays_; }

 private:
  // Members are destroyed in reverse order of declaration, so this one must stay above relays_ for
  // the server to be stopped last.
  std::unique_ptr<RedisServer> redis_;  // outlives the relays
  std::vector<std::unique_ptr<RelayProcess>> relays_;
  // Mutable because Client holds the relays by const reference and still has to advance the turn
  // with each request.
  mutable std::atomic<std::size_t> next_{0};
};

// A pairing client of the test's relays.
class Client {
 public:
  // Keeps a reference, not a copy, so the relays must be declared before the client and outlive
  // it.
  explicit Client(const PairingRelays& relays) : relays_(relays) {}

  // One request with the protocol header, the token as bearer token (none
  // when empty) and a JSON body when one is given.
  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 const std::optional<std::string>& body = std::nullopt) const {
    // The protocol header goes on every request made here. Tests that need it missing or different
    // call the relay's request() directly instead.
    std::vector<std::pair<std::string, std::string>> headers{{"x-tarnwick-protocol", "3"}};
    if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
    // The content type depends on whether a body was given, not on its length: a present but empty
    // body still gets the header, while an absent one is sent as an empty string without it.
    if (body) headers.emplace_back("content-type", "application/json");
    return relays_.next().request(method, target, headers, body.value_or(""));
  }

  // With every relay: store-and-forward instances have databases of their own.
  void register_vault(const std::string& vault, const std::string& token) const {
    // Making as many calls as there are relays reaches each one once, because next() goes round in
    // turn. This holds as long as no other request is made between these calls.
    for (std::size_t i = 0; i < relays_.all().size(); ++i) {
      auto reply = call("POST", "/vault/" + vault + "/register", token);
      // A failed ASSERT leaves only this helper, not the test that called it; the test is marked
      // as failed but goes on. The same holds for the step helpers further down.
      ASSERT_EQ(reply.status, 200) << reply.body;
    }
  }

  // Returns the reply unchecked, for tests that expect a refusal or send a body of their own.
  HttpReply create_raw(const std::string& body, const std::string& token = VAULT_TOKEN) const {
    return call("POST", "/pair/sessions", token, body);
  }

  // Creates a session and checks the shape of the reply. It returns a value, so it uses EXPECT
  // rather than ASSERT, which gtest allows only in functions returning void.
  Session create(const CreateBody& body = {}, const std::string& token = VAULT_TOKEN) const {
    auto reply = create_raw(body.json(), token);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Pins the member order as well as the formats. A token of 43 base64url characters is 32 bytes
    // without padding: 256 bits at 6 per character need 43.
    EXPECT_TRUE(std::regex_match(reply.body, std::regex(R"(\{"session_id":"[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}",)"
                                                        R"("host_token":"[A-Za-z0-9_-]{43}",)"
                                                        R"("join_token":"[A-Za-z0-9_-]{43}",)"
                                                        R"("expires_at_ms":[0-9]+\})")))
        << reply.body;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // A reply that is no JSON has already failed the pattern above, so the empty session returned
    // here does not hide the error.
    if (parser.parse(reply.body).get(root)) return {};
    Session s;
    // The parser owns the text behind these values and ends with this function, so each one is
    // copied into a string.
    s.id = std::string(root["session_id"].get_string().value_unsafe());
    s.host_token = std::string(root["host_token"].get_string().value_unsafe());
    s.join_token = std::string(root["join_token"].get_string().value_unsafe());
    s.expires_at_ms = root["expires_at_ms"].get_uint64().value_unsafe();
    return s;
  }

  static std::string path(const Session& s, const std::string& tail) { return "/pair/sessions/" + s.id + "/" + tail; }

  HttpReply join_info(const Session& s, const std::string& token) const { return call("GET", path(s, "join"), token); }
  HttpReply submit_client_auth(const Session& s, const std::string& token, const ClientAuthBody& body = {}) const {
    return call("POST", path(s, "client-auth"), token, body.json());
  }
  // The same path as submit_client_auth, told apart by the method: the joiner posts there and the
  // host reads with its own token.
  HttpReply poll(const Session& s, const std::string& token) const {
    return call("GET", path(s, "client-auth"), token);
  }
  // Both sides use this one endpoint. Passing false for accepted rejects the whole session,
  // whichever side sends it.
  HttpReply confirm(const Session& s, const std::string& token, bool accepted) const {
    return call("POST", path(s, "confirm"), token, confirm_body(accepted));
  }
  HttpReply upload(const Session& s, const std::string& token, const std::string& bundle) const {
    return call("POST", path(s, "bundle"), token, bundle_body(bundle));
  }
  // The method is a parameter because GET and HEAD differ in effect: a GET of a ready bundle
  // consumes the session, while a HEAD leaves it as it was.
  HttpReply collect(const Session& s, const std::string& token, const std::string& method = "GET") const {
    return call(method, path(s, "bundle"), token);
  }

  // Drives a fresh session to the given step of the pairing road.
  void submit(const Session& s) const { ASSERT_EQ(submit_client_auth(s, s.join_token).body, OK_TRUE); }
  // The helpers build on each other: consume() runs upload_bundle(), which runs this, which runs
  // submit(). So each needs a session without a client auth, and two of them cannot be used on the
  // same session. The client auth must come first, as confirmations made before it do not count.
  void confirm_both(const Session& s) const {
    submit(s);
    ASSERT_EQ(confirm(s, s.host_token, true).body, OK_TRUE);
    ASSERT_EQ(confirm(s, s.join_token, true).body, OK_TRUE);
  }
  void upload_bundle(const Session& s, const std::string& bundle = b64(48)) const {
    confirm_both(s);
    ASSERT_EQ(upload(s, s.host_token, bundle).body, OK_TRUE);
  }
  // A successful GET of the bundle is what consumes the session; there is no separate request for
  // it.
  void consume(const Session& s) const {
    upload_bundle(s);
    ASSERT_EQ(collect(s, s.join_token).status, 200);
  }

 private:
  const PairingRelays& relays_;
};

// Builds the host's expected poll reply in the relay's member order. "ready" follows from whether
// a client auth is given, and without one the client_auth key is left out rather than set to null.
// For example, (nullopt, false, false, true) describes a session rejected before the joiner
// posted.
std::string poll_json(std::optional<std::string> client_auth, bool host, bool join, bool rejected) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = std::string("{\"ready\":") + flag(client_auth.has_value());
  if (client_auth) out += ",\"client_auth\":" + *client_auth;
  return out + ",\"host_confirmed\":" + flag(host) + ",\"join_confirmed\":" + flag(join) +
         ",\"rejected\":" + flag(rejected) + "}";
}

// The parameter is the relay mode, passed straight to --mode.
class PairingRoad : public ::testing::TestWithParam<const char*> {};

// Walks one session from creation to collection and looks at it from both sides after each step.
// With several relays each request reaches another instance, so a step kept only in one process's
// memory would show up as a wrong reply.
TEST_P(PairingRoad, HostAndJoinerPairAndTheBundleIsCollectedOnce) {
  PairingRelays relays(GetParam());
  Client c(relays);
  c.register_vault(VAULT, VAULT_TOKEN);

  const CreateBody create;
  // The relay takes its time somewhere between these two readings, so the expiry must lie between
  // them once the lifetime is added. That gives exact bounds without any tolerance for a slow
  // machine.
  const std::uint64_t before = now_ms();
  const Session s = c.create(create);
  const std::uint64_t after = now_ms();
  // ttl_ms 0 gets the shortest lifetime, five minutes.
  EXPECT_GE(s.expires_at_ms, before + 300000);
  EXPECT_LE(s.expires_at_ms, after + 300000);
  EXPECT_NE(s.host_token, s.join_token);

  // The joiner learns what the host left, exactly as the host sent it.
  auto info = c.join_info(s, s.join_token);
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.header("content-type"), "application/json");
  EXPECT_EQ(info.body, "{\"vault_id\":" + quoted(VAULT) + ",\"host_device_id\":" + quoted(HOST_DEVICE) +
                           ",\"host_spake_msg_b64\":" + quoted(create.host_spake_msg_b64) +
                           ",\"challenge_b64\":" + quoted(create.challenge_b64) +
                           ",\"expires_at_ms\":" + std::to_string(s.expires_at_ms) + "}");
  EXPECT_EQ(c.join_info(s, s.join_token).body, info.body);  // may be fetched again

  // Before the joiner posts, the host's poll has no client_auth key at all.
  EXPECT_EQ(c.poll(s, s.host_token).body, poll_json(std::nullopt, false, false, false));
  // Asking too early is not an error and consumes nothing: the same session still delivers its
  // bundle later.
  EXPECT_EQ(c.collect(s, s.join_token).body, R"({"status":"waiting"})");

  const ClientAuthBody auth;
  EXPECT_EQ(c.submit_client_auth(s, s.join_token, auth).body, OK_TRUE);
  EXPECT_EQ(c.poll(s, s.host_token).body, poll_json(auth.payload_json(), false, false, false));

  EXPECT_EQ(c.confirm(s, s.host_token, true).body, OK_TRUE);
  // Each confirmation sets its own flag, so the poll after the host's shows true and false, and
  // only the joiner's turns the second one.
  EXPECT_EQ(c.poll(s, s.host_token).body, poll_json(auth.payload_json(), true, false, false));
  EXPECT_EQ(c.confirm(s, s.join_token, true).body, OK_TRUE);
  EXPECT_EQ(c.poll(s, s.host_token).body, poll_json(auth.payload_json(), true, true, false));

  // The newline and the space are not part of the base64 but must come back unchanged, so the
  // relay has to store the text it was sent and not a re-encoded form.
  const std::string bundle = "\n" + b64(1000) + " ";
  EXPECT_EQ(c.upload(s, s.host_token, bundle).body, OK_TRUE);

  // HEAD looks without collecting: the GET's status and headers, no body,
  // as often as asked.
  const std::string ready = "{\"status\":\"ready\",\"bundle_b64\":" + quoted(bundle) + "}";
  // Asked twice so that a HEAD that consumed the bundle would fail the second round. The length is
  // that of the escaped JSON: 1000 bytes give 1334 characters, the escaped newline 2, the space 1,
  // and the quotes and the rest of the object 34, in all 1371.
  for (int i = 0; i < 2; ++i) {
    auto head = c.collect(s, s.join_token, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(ready.size()));
    EXPECT_EQ(head.header("content-type"), "application/json");
    EXPECT_EQ(head.body, "");
  }
  auto got = c.collect(s, s.join_token);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, ready);

  // Once collected, it is gone for good.
  const std::string consumed = R"({"status":"consumed"})";
  EXPECT_EQ(c.collect(s, s.join_token).body, consumed);
  // HEAD follows the new state too: the length is now the 21 characters of the consumed reply, no
  // longer that of the bundle.
  auto head = c.collect(s, s.join_token, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(consumed.size()));
  // Consumption closes the joiner's view of the session but not the host's, as the poll on the
  // next line shows.
  EXPECT_EQ(c.join_info(s, s.join_token).body, error_json("pair session already consumed"));
  EXPECT_EQ(c.poll(s, s.host_token).status, 200);  // the host can still look
}

// gtest allows only letters, digits and underscores in a parameter's name, so the hyphenated mode
// has to be renamed.
INSTANTIATE_TEST_SUITE_P(BothModes, PairingRoad, ::testing::Values("store-and-forward", "stateless"),
                         [](const auto& info) {
                           return std::string(info.param) == "stateless" ? "Stateless" : "StoreAndForward";
                         });

// One request against a session prepared to a given step, and the exact reply.
struct MachineCase {
  const char* why;
  // A failed ASSERT inside a step ends just the step; the request is still sent and its reply
  // compared.
  std::function<void(const Client&, const Session&)> prepare;  // drives the session first
  std::function<HttpReply(const Client&, const Session&)> request;
  int status;
  // Compared in full. It is empty for HEAD, whose status and content type are checked all the
  // same.
  std::string body;
};

// For cases that need the session just as it was created, or that do not use it.
void no_step(const Client&, const Session&) {}

TEST(PairingErrors, MachineRefusalsMapToTheirStatusAndText) {
  PairingRelays relays("stateless");
  Client c(relays);
  c.register_vault(VAULT, VAULT_TOKEN);
  const Session unknown{UNKNOWN_SESSION, "t", "t", 0};
  // Adapts a request to the table's signature: it ignores the fresh session the loop passes and
  // uses the unknown one. The request is copied but `unknown` is held by reference, so it has to
  // live as long as the table.
  auto on_unknown = [&](auto call) {
    return [=, &unknown](const Client& cl, const Session&) { return call(cl, unknown); };
  };
  auto submit = [](const Client& cl, const Session& s) { cl.submit(s); };
  auto confirm_both = [](const Client& cl, const Session& s) { cl.confirm_both(s); };
  auto uploaded = [](const Client& cl, const Session& s) { cl.upload_bundle(s); };
  // Also used with a wrong token on confirm: the answer is the consumed text and not a 401, so
  // that state is checked before the token.
  auto consumed = [](const Client& cl, const Session& s) { cl.consume(s); };
  // The joiner rejects before posting a client auth, so the poll after it shows neither a client
  // auth nor a confirmation, just the rejection.
  auto rejected = [](const Client& cl, const Session& s) { ASSERT_EQ(cl.confirm(s, s.join_token, false).status, 200); };
  auto host_confirmed_only = [](const Client& cl, const Session& s) {
    cl.submit(s);
    ASSERT_EQ(cl.confirm(s, s.host_token, true).status, 200);
  };
  // Both early confirmations are answered with 200, yet after the client auth the upload is still
  // refused as pending. A confirmation has to refer to a client auth that is already there.
  auto confirmed_before_client_auth = [](const Client& cl, const Session& s) {
    ASSERT_EQ(cl.confirm(s, s.host_token, true).status, 200);
    ASSERT_EQ(cl.confirm(s, s.join_token, true).status, 200);
    cl.submit(s);
  };

  const std::string not_found = error_json("pair session not found or expired");
  const std::string already_consumed = error_json("pair session already consumed");
  const std::string session_rejected = error_json("pair session rejected");
  // Unknown sessions get 400 on each endpoint except the collection, which reports a status with
  // 200 instead: expired, consumed or rejected. The joiner can thus read the outcome of a session
  // without treating it as a failed request.
  const MachineCase cases[] = {
      // Unknown sessions: NotFound everywhere but the collection.
      {"join info, unknown", no_step,
       on_unknown([](const Client& cl, const Session& u) { return cl.join_info(u, "t"); }), 400, not_found},
      {"client-auth POST, unknown", no_step,
       on_unknown([](const Client& cl, const Session& u) { return cl.submit_client_auth(u, "t"); }), 400, not_found},
      {"client-auth GET, unknown", no_step,
       on_unknown([](const Client& cl, const Session& u) { return cl.poll(u, "t"); }), 400, not_found},
      {"confirm, unknown", no_step,
       on_unknown([](const Client& cl, const Session& u) { return cl.confirm(u, "t", true); }), 400, not_found},
      {"bundle POST, unknown", no_step,
       on_unknown([](const Client& cl, const Session& u) { return cl.upload(u, "t", b64(4)); }), 400, not_found},
      {"bundle GET, unknown: expired whatever the token", no_step,
       on_unknown([](const Client& cl, const Session& u) { return cl.collect(u, "any token at all"); }), 200,
       R"({"status":"expired"})"},
      {"bundle HEAD, unknown", no_step,
       on_unknown([](const Client& cl, const Session& u) { return cl.collect(u, "x", "HEAD"); }), 200, ""},

      // The wrong one of the two tokens, or a made-up one: 401.
      {"join info with the host token", no_step,
       [](const Client& cl, const Session& s) { return cl.join_info(s, s.host_token); }, 401, UNAUTHORIZED},
      {"client-auth POST with the host token", no_step,
       [](const Client& cl, const Session& s) { return cl.submit_client_auth(s, s.host_token); }, 401, UNAUTHORIZED},
      {"client-auth GET with the join token", no_step,
       [](const Client& cl, const Session& s) { return cl.poll(s, s.join_token); }, 401, UNAUTHORIZED},
      {"confirm with neither token", no_step,
       [](const Client& cl, const Session& s) { return cl.confirm(s, s.join_token + "x", true); }, 401, UNAUTHORIZED},
      {"bundle POST with the join token", confirm_both,
       [](const Client& cl, const Session& s) { return cl.upload(s, s.join_token, b64(4)); }, 401, UNAUTHORIZED},
      {"bundle GET with the host token", uploaded,
       [](const Client& cl, const Session& s) { return cl.collect(s, s.host_token); }, 401, UNAUTHORIZED},
      {"bundle HEAD with the host token", uploaded,
       [](const Client& cl, const Session& s) { return cl.collect(s, s.host_token, "HEAD"); }, 401, ""},
      {"token differing only in letter case", no_step,
       [](const Client& cl, const Session& s) {
         // Flips the case of letters and leaves digits, "-" and "_" alone: "aB3_" becomes "Ab3_".
         // In base64url those are different tokens, so the comparison must be exact.
         std::string t = s.join_token;
         for (char& ch : t) ch = static_cast<char>(std::islower(ch) ? std::toupper(ch) : std::tolower(ch));
         return cl.join_info(s, t);
       },
       401, UNAUTHORIZED},

      // Steps out of order.
      {"second client auth", submit,
       [](const Client& cl, const Session& s) { return cl.submit_client_auth(s, s.join_token); }, 400,
       error_json("pair client auth already submitted; create a new session to retry join")},
      {"bundle before client auth", no_step,
       [](const Client& cl, const Session& s) { return cl.upload(s, s.host_token, b64(4)); }, 400,
       error_json("pair client auth not submitted")},
      {"bundle with only the host confirmation", host_confirmed_only,
       [](const Client& cl, const Session& s) { return cl.upload(s, s.host_token, b64(4)); }, 400,
       error_json("pair SAS confirmation pending")},
      {"confirmations before client auth do not count", confirmed_before_client_auth,
       [](const Client& cl, const Session& s) { return cl.upload(s, s.host_token, b64(4)); }, 400,
       error_json("pair SAS confirmation pending")},
      {"second bundle", uploaded, [](const Client& cl, const Session& s) { return cl.upload(s, s.host_token, b64(4)); },
       400, error_json("pair bundle already uploaded")},

      // Consumed sessions.
      {"join info after collection", consumed,
       [](const Client& cl, const Session& s) { return cl.join_info(s, s.join_token); }, 400, already_consumed},
      {"client auth after collection", consumed,
       [](const Client& cl, const Session& s) { return cl.submit_client_auth(s, s.join_token); }, 400,
       already_consumed},
      {"confirm after collection, even with a wrong token", consumed,
       [](const Client& cl, const Session& s) { return cl.confirm(s, "wrong", true); }, 400, already_consumed},
      {"bundle after collection", consumed,
       [](const Client& cl, const Session& s) { return cl.upload(s, s.host_token, b64(4)); }, 400, already_consumed},
      {"bundle GET after collection", consumed,
       [](const Client& cl, const Session& s) { return cl.collect(s, s.join_token); }, 200, R"({"status":"consumed"})"},

      // Rejected sessions.
      {"join info after rejection", rejected,
       [](const Client& cl, const Session& s) { return cl.join_info(s, s.join_token); }, 400, session_rejected},
      {"client auth after rejection", rejected,
       [](const Client& cl, const Session& s) { return cl.submit_client_auth(s, s.join_token); }, 400,
       session_rejected},
      {"confirm after rejection", rejected,
       [](const Client& cl, const Session& s) { return cl.confirm(s, s.host_token, true); }, 400, session_rejected},
      {"bundle after rejection", rejected,
       [](const Client& cl, const Session& s) { return cl.upload(s, s.host_token, b64(4)); }, 400, session_rejected},
      {"poll after rejection", rejected, [](const Client& cl, const Session& s) { return cl.poll(s, s.host_token); },
       200, poll_json(std::nullopt, false, false, true)},
      {"bundle GET after rejection", rejected,
       [](const Client& cl, const Session& s) { return cl.collect(s, s.join_token); }, 200, R"({"status":"rejected"})"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.why);
    // Each case gets its own session, since most steps cannot be undone. They all belong to one
    // vault, so the table has to stay within its limit of 64 sessions, where consumed ones do not
    // count.
    const Session s = c.create();
    t.prepare(c, s);
    auto reply = t.request(c, s);
    EXPECT_EQ(reply.status, t.status);
    EXPECT_EQ(reply.body, t.body);
    EXPECT_EQ(reply.header("content-type"), "application/json");
  }
}

// A rejection is still possible after the bundle has been uploaded and both sides have confirmed.
// It takes effect on both views: the joiner gets no bundle and the host no client auth.
TEST(PairingErrors, RejectionAfterUploadDiscardsTheBundleAndClientAuth) {
  PairingRelays relays("store-and-forward");
  Client c(relays);
  c.register_vault(VAULT, VAULT_TOKEN);
  const Session s = c.create();
  c.upload_bundle(s);
  auto rejection = c.confirm(s, s.host_token, false);
  EXPECT_EQ(rejection.status, 200);
  EXPECT_EQ(rejection.body, R"({"accepted":false})");
  EXPECT_EQ(c.collect(s, s.join_token).body, R"({"status":"rejected"})");
  // The two confirmations stay set beside the rejection; it removes the data but does not turn the
  // flags back.
  EXPECT_EQ(c.poll(s, s.host_token).body, poll_json(std::nullopt, true, true, true));
}

// The vault id is in the body, so the token has to be checked against that vault and not just for
// being known: the second case with 401 sends a valid token of another vault's owner. Ids are
// matched without regard to letter case, while an unregistered vault gets the same text as a wrong
// token.
TEST(PairingErrors, CreateNeedsTheTokenOfTheVaultNamedInTheBody) {
  PairingRelays relays("store-and-forward");
  Client c(relays);
  c.register_vault(VAULT, VAULT_TOKEN);
  c.register_vault(OTHER_VAULT, OTHER_VAULT_TOKEN);
  const std::string unregistered = "3b4c5d6e-7f80-4192-a3b4-c5d6e7f80912";
  const struct {
    const char* why;
    std::string vault_id;
    std::string token;
    int status;
  } cases[] = {
      {"own vault", VAULT, VAULT_TOKEN, 200},
      {"own vault, upper-case id", "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB", VAULT_TOKEN, 200},
      {"another vault's id", OTHER_VAULT, VAULT_TOKEN, 401},
      {"wrong token", VAULT, VAULT_TOKEN + "x", 401},
      {"unregistered vault", unregistered, VAULT_TOKEN, 401},
      {"no token", VAULT, NO_TOKEN, 401},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.why);
    CreateBody body;
    body.vault_id = t.vault_id;
    auto reply = c.create_raw(body.json(), t.token);
    EXPECT_EQ(reply.status, t.status);
    // An accepted creation returns fresh ids and tokens, so only refusals have a fixed body to
    // compare.
    if (t.status == 401) {
      EXPECT_EQ(reply.body, UNAUTHORIZED);
    }
  }
}

TEST(PairingErrors, CapacityLimitsAnswer429WithTheirText) {
  PairingRelays relays("stateless");
  Client c(relays);
  std::vector<std::string> vaults;
  // 32 vaults of 64 sessions make exactly 2048, the total limit. The 33rd is registered but gets
  // no session, so that the total limit can be met by a vault with none.
  for (int v = 0; v < 33; ++v) {
    // 36 characters of a UUID and the terminating zero.
    char id[37];
    // The number goes into the first group, so each vault differs there: for 32 it reads 10000020.
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", 0x10000000 + v);
    vaults.emplace_back(id);
    c.register_vault(vaults.back(), "token-" + std::to_string(v));
  }
  // Picks the vault and its own token together, so that a refusal can come from the limits and not
  // from the token.
  auto create_for = [&](int v) {
    CreateBody body;
    body.vault_id = vaults[static_cast<std::size_t>(v)];
    return c.create_raw(body.json(), "token-" + std::to_string(v));
  };

  // The 64th creation must still succeed; the next one is the first to be refused.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(create_for(0).status, 200) << i;
  auto per_vault = create_for(0);
  EXPECT_EQ(per_vault.status, 429);
  EXPECT_EQ(per_vault.body, error_json("too many active pair sessions for vault (max=64)"));

  // A rejected session still counts; a consumed one does not.
  CreateBody body;
  body.vault_id = vaults[1];
  std::vector<Session> second;
  // Created through create() this time, because the tokens are needed to reject one session and
  // consume another.
  for (int i = 0; i < 64; ++i) second.push_back(c.create(body, "token-1"));
  // After the rejection the vault still counts 64 and the next creation is refused. Consuming one
  // brings the count to 63, so exactly one more fits.
  ASSERT_EQ(c.confirm(second[0], second[0].host_token, false).status, 200);
  EXPECT_EQ(create_for(1).status, 429);
  c.consume(second[1]);
  EXPECT_EQ(create_for(1).status, 200);

  // 129 sessions are held (the consumed one stays until it expires); fill
  // the table up to 2048 with 29 more full vaults and 63 in the last.
  for (int v = 2; v < 32; ++v) {
    // Vaults 2 to 30 add 29 times 64, which is 1856, and vault 31 adds 63. With the 129 already
    // held that makes 2048, and the last vault stays one below its own limit.
    const int count = v == 31 ? 63 : 64;
    for (int i = 0; i < count; ++i) ASSERT_EQ(create_for(v).status, 200) << v << " " << i;
  }
  // 2048 sessions held: the total limit is checked first, whatever the vault.
  for (int v : {32, 31, 0}) {
    SCOPED_TRACE(v);
    auto total = create_for(v);
    EXPECT_EQ(total.status, 429);
    EXPECT_EQ(total.body, error_json("pair session capacity reached (max=2048); retry later"));
  }
}

TEST(PairingChecks, FieldsAreValidatedWithTheirBoundsAndMessages) {
  PairingRelays relays("store-and-forward");
  Client c(relays);
  c.register_vault(VAULT, VAULT_TOKEN);

  // One request with at most a few fields changed from a valid body. The session passed in is
  // fresh, and creation cases ignore it and make their own.
  struct FieldCase {
    const char* why;
    std::function<HttpReply(const Session&)> request;
    std::string error;  // empty: accepted
  };
  // The edit works on a valid default body, so the expected message can come only from what it
  // changed. The edit is copied into the request, which runs later in the loop.
  auto create_with = [&](auto edit) {
    return [&c, edit](const Session&) {
      CreateBody body;
      edit(body);
      return c.create_raw(body.json());
    };
  };
  // An accepted client auth can be given once per session, which is why the cases cannot share
  // one.
  auto auth_with = [&](auto edit) {
    return [&c, edit](const Session& s) {
      ClientAuthBody body;
      edit(body);
      return c.submit_client_auth(s, s.join_token, body);
    };
  };
  // The session is brought to the point where an upload is due; without that even the valid
  // one-byte bundle would be refused for its step.
  auto bundle_of = [&](std::string bundle) {
    return [&c, bundle](const Session& s) {
      c.confirm_both(s);
      return c.upload(s, s.host_token, bundle);
    };
  };
  std::string key_one_byte = ZERO_KEY;
  key_one_byte[42] = 'E';  // last byte 0x01... as 32 bytes: only the final one non-zero

  // Bounds are tested from both sides: 16 and 512 bytes pass, 15 and 513 do not. Positions in the
  // messages count from 0, so the sixth character is at 5, and 32 bytes take 43 characters, which
  // puts an added "=" at 43. Five characters are one full group of four and a single one left
  // over, which cannot hold a byte, hence the invalid length at 4.
  const FieldCase cases[] = {
      {"spake of 16 bytes", create_with([](CreateBody& b) { b.host_spake_msg_b64 = b64(16); }), ""},
      {"spake of 512 bytes", create_with([](CreateBody& b) { b.host_spake_msg_b64 = b64(512); }), ""},
      {"spake of 15 bytes", create_with([](CreateBody& b) { b.host_spake_msg_b64 = b64(15); }),
       "host_spake_msg_b64 must decode to 16..=512 bytes"},
      {"spake of 513 bytes", create_with([](CreateBody& b) { b.host_spake_msg_b64 = b64(513); }),
       "host_spake_msg_b64 must decode to 16..=512 bytes"},
      {"challenge of 31 bytes", create_with([](CreateBody& b) { b.challenge_b64 = b64(31); }),
       "challenge_b64 must decode to 32..=32 bytes"},
      {"challenge of 33 bytes", create_with([](CreateBody& b) { b.challenge_b64 = b64(33); }),
       "challenge_b64 must decode to 32..=32 bytes"},
      {"spake checked before challenge", create_with([](CreateBody& b) {
         // Both fields are bad and the reply names only the first. Whitespace alone counts as
         // empty, so the message is not the one about the length.
         b.host_spake_msg_b64 = "  ";
         b.challenge_b64 = "x";
       }),
       "host_spake_msg_b64 cannot be empty"},
      {"challenge with a bad sixth character", create_with([](CreateBody& b) { b.challenge_b64[5] = '+'; }),
       "invalid challenge_b64: invalid symbol at 5"},
      {"padded challenge", create_with([](CreateBody& b) { b.challenge_b64 += "="; }),
       "invalid challenge_b64: invalid symbol at 43"},
      {"client spake of 15 bytes", auth_with([](ClientAuthBody& b) { b.client_spake_msg_b64 = b64(15); }),
       "client_spake_msg_b64 must decode to 16..=512 bytes"},
      {"client spake of 513 bytes", auth_with([](ClientAuthBody& b) { b.client_spake_msg_b64 = b64(513); }),
       "client_spake_msg_b64 must decode to 16..=512 bytes"},
      {"all-zero exchange key", auth_with([](ClientAuthBody& b) { b.exchange_key_b64 = ZERO_KEY; }),
       "exchange_key_b64 must not be all-zero"},
      {"exchange key with one non-zero byte",
       auth_with([key_one_byte](ClientAuthBody& b) { b.exchange_key_b64 = key_one_byte; }), ""},
      {"exchange key of 31 bytes", auth_with([](ClientAuthBody& b) { b.exchange_key_b64 = b64(31); }),
       "exchange_key_b64 must decode to 32..=32 bytes"},
      {"all-zero signing key", auth_with([](ClientAuthBody& b) { b.signing_key_b64 = ZERO_KEY; }),
       "signing_key_b64 must not be all-zero"},
      {"signing key of 33 bytes", auth_with([](ClientAuthBody& b) { b.signing_key_b64 = b64(33); }),
       "signing_key_b64 must decode to 32..=32 bytes"},
      {"exchange key checked before signing key", auth_with([](ClientAuthBody& b) {
         // Again two bad fields: the reply speaks of the length of the exchange key, so the
         // signing key has not been judged yet.
         b.exchange_key_b64 = b64(1);
         b.signing_key_b64 = ZERO_KEY;
       }),
       "exchange_key_b64 must decode to 32..=32 bytes"},
      {"signature of 63 bytes", auth_with([](ClientAuthBody& b) { b.proof_signature_b64 = b64(63); }),
       "proof_signature_b64 must decode to 64..=64 bytes"},
      {"signature of 65 bytes", auth_with([](ClientAuthBody& b) { b.proof_signature_b64 = b64(65); }),
       "proof_signature_b64 must decode to 64..=64 bytes"},
      {"bundle of one byte", bundle_of(b64(1)), ""},
      {"empty bundle", bundle_of(""), "bundle_b64 cannot be empty"},
      {"bundle with a lone final symbol", bundle_of("AAAAA"), "invalid bundle_b64: invalid length at 4"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.why);
    const Session s = c.create();
    auto reply = t.request(s);
    if (t.error.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
    } else {
      // Every refused field gives 400 and the exact text, with nothing about further fields.
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, error_json(t.error));
    }
  }

  // A refused client auth changes nothing: a valid one is still taken.
  const Session s = c.create();
  ClientAuthBody bad;
  bad.signing_key_b64 = ZERO_KEY;
  EXPECT_EQ(c.submit_client_auth(s, s.join_token, bad).status, 400);
  // The refused submission left no trace in the poll, so the session is not marked as answered.
  EXPECT_EQ(c.poll(s, s.host_token).body, poll_json(std::nullopt, false, false, false));
  EXPECT_EQ(c.submit_client_auth(s, s.join_token).body, OK_TRUE);
}

// The limit is 52428800 decoded bytes, which is 50 MiB and about 69.9 million base64 characters in
// the body. The stated bound is therefore on the decoded size, and the request itself is a third
// larger.
TEST(PairingChecks, LargestBundleIsCarriedWhole) {
  PairingRelays relays("stateless");
  Client c(relays);
  c.register_vault(VAULT, VAULT_TOKEN);
  const Session s = c.create();
  c.confirm_both(s);
  const std::string largest = b64(52428800);
  // One byte too many is refused without using up the step, so the upload on the next line is
  // still the session's first.
  EXPECT_EQ(c.upload(s, s.host_token, b64(52428801)).body, error_json("bundle_b64 must decode to 1..=52428800 bytes"));
  EXPECT_EQ(c.upload(s, s.host_token, largest).body, OK_TRUE);
  auto got = c.collect(s, s.join_token);
  EXPECT_EQ(got.status, 200);
  // Compared with EXPECT_TRUE so that a failure prints the size instead of two texts of some 70
  // million characters. Base64 needs no escaping, so quoted() is not called on it.
  EXPECT_TRUE(got.body == "{\"status\":\"ready\",\"bundle_b64\":\"" + largest + "\"}") << got.body.size();
}

// The cases break more than one rule at a time, and the reply shows which check ran first. The
// session id in the path and the JSON body come before the protocol header, the header before the
// token, and the token before the bounds of the fields.
TEST(PairingChecks, ChecksRunInOrderBeforeTheMachine) {
  PairingRelays relays("stateless");
  Client c(relays);
  c.register_vault(VAULT, VAULT_TOKEN);
  const Session s = c.create();
  const std::string confirm = Client::path(s, "confirm");
  const std::string missing_header = error_json("missing required protocol header x-tarnwick-protocol=3");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers json_type{{"content-type", "application/json"}};
  // Takes the headers by value, so json_type itself stays unchanged for the other cases.
  auto with = [](Headers h, std::initializer_list<std::pair<std::string, std::string>> more) {
    h.insert(h.end(), more);
    return h;
  };
  const struct {
    const char* why;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    int status;
    // The column in the first message counts from 1: the 12 characters up to the colon of
    // {"accepted":1} put the number at column 13.
    std::string expected;  // whole body, or its start for framework refusals
  } cases[] = {
      {"bad body before the missing protocol header", "POST", confirm, json_type, R"({"accepted":1})", 422,
       "Failed to deserialize the JSON body into the target type: accepted: invalid type: integer `1`, expected a "
       "boolean at line 1 column 13"},
      {"body that is no JSON", "POST", confirm, json_type, R"({"accepted":)", 400,
       "Failed to parse the request body as JSON: "},
      {"body without a JSON content type",
       "POST",
       confirm,
       {},
       confirm_body(true),
       415,
       "Expected request with `Content-Type: application/json`"},
      {"session id that is no UUID", "GET", "/pair/sessions/not-a-uuid/join", {}, "", 400, "Invalid URL: "},
      {"missing protocol header", "POST", confirm, json_type, confirm_body(true), 400, missing_header},
      {"protocol version 2",
       "GET",
       Client::path(s, "join"),
       {{"x-tarnwick-protocol", "2"}},
       "",
       400,
       error_json("unsupported protocol version '2', expected 3")},
      {"no token", "POST", confirm, with(json_type, {{"x-tarnwick-protocol", "3"}}), confirm_body(true), 401,
       UNAUTHORIZED},
      {"lower-case scheme word",
       "GET",
       Client::path(s, "join"),
       {{"x-tarnwick-protocol", "3"}, {"authorization", "bearer " + s.join_token}},
       "",
       401,
       UNAUTHORIZED},
      {"token with extra spaces around it is the same token",
       "GET",
       Client::path(s, "join"),
       {{"x-tarnwick-protocol", " 3 "}, {"authorization", "Bearer   " + s.join_token + "  "}},
       "",
       200,
       "{"},
      {"no token before field validation", "POST", "/pair/sessions", with(json_type, {{"x-tarnwick-protocol", "3"}}),
       [] {
         // The challenge would be refused with 400 if the fields were looked at, but without a
         // token the answer is already 401.
         CreateBody b;
         b.challenge_b64 = "x";
         return b.json();
       }(),
       401, UNAUTHORIZED},
      {"no token on the bundle GET",
       "GET",
       Client::path(s, "bundle"),
       {{"x-tarnwick-protocol", "3"}},
       "",
       401,
       UNAUTHORIZED},
      {"negative ttl_ms", "POST", "/pair/sessions", with(json_type, {{"x-tarnwick-protocol", "3"}}),
       [] {
         // Valid JSON, but not an unsigned number, so it fails while the body is read. That is why
         // the answer is 422 although the token is missing too.
         CreateBody b;
         b.ttl_ms = "-1";
         return b.json();
       }(),
       422, "Failed to deserialize the JSON body into the target type: ttl_ms: invalid value: integer `-1`"},
      {"fractional ttl_ms", "POST", "/pair/sessions", json_type,
       [] {
         CreateBody b;
         b.ttl_ms = "1.5";
         return b.json();
       }(),
       422, "Failed to deserialize the JSON body into the target type: ttl_ms: invalid type: floating point `1.5`"},
      {"ttl_ms as a string", "POST", "/pair/sessions", json_type,
       [] {
         CreateBody b;
         // The quotes are part of the value, so the body holds a JSON string; digits inside a
         // string are not taken as a number.
         b.ttl_ms = "\"5\"";
         return b.json();
       }(),
       422, "Failed to deserialize the JSON body into the target type: ttl_ms: invalid type: string \"5\""},
      {"missing ttl_ms", "POST", "/pair/sessions", json_type,
       "{\"vault_id\":\"" + VAULT + "\",\"host_device_id\":\"" + HOST_DEVICE +
           "\",\"host_spake_msg_b64\":\"x\",\"challenge_b64\":\"y\"}",
       422, "Failed to deserialize the JSON body into the target type: missing field `ttl_ms`"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.why);
    // Goes past Client::call(), which would add the protocol header that several of these cases
    // leave out or change.
    auto reply = relays.next().request(t.method, t.target, t.headers, t.body);
    EXPECT_EQ(reply.status, t.status);
    EXPECT_THAT(reply.body, StartsWith(t.expected));
    // A longer text starting with "{" is a complete error object and must match exactly. The lone
    // "{" of the accepted case stands for a join info with varying content, and the plain-text
    // refusals are matched by their start alone.
    if (t.expected.size() > 2 && t.expected.front() == '{') {
      EXPECT_EQ(reply.body, t.expected);
    }
  }
  // None of the refused requests reached the machine.
  auto poll = c.poll(s, s.host_token);
  EXPECT_EQ(poll.body, poll_json(std::nullopt, false, false, false));
}

TEST(PairingChecks, RequestedLifetimeIsBounded) {
  PairingRelays relays("stateless");
  Client c(relays);
  c.register_vault(VAULT, VAULT_TOKEN);
  const struct {
    // Kept as text because it is pasted into the body as it stands.
    const char* ttl_ms;
    std::uint64_t lifetime;
  } cases[] = {
      {"0", 300000}, {"299999", 300000}, {"600000", 600000}, {"1800000", 1800000}, {"18446744073709551615", 1800000},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.ttl_ms);
    CreateBody body;
    body.ttl_ms = t.ttl_ms;
    // The readings before and after enclose the moment of creation, so both bounds hold however
    // long the request takes.
    const std::uint64_t before = now_ms();
    const Session s = c.create(body);
    const std::uint64_t after = now_ms();
    EXPECT_GE(s.expires_at_ms, before + t.lifetime);
    EXPECT_LE(s.expires_at_ms, after + t.lifetime);
  }
}

}  // namespace
}  // namespace tarnwick::testing
