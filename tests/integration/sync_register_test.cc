// Vault registration through the real binary, and the request gate as the
// three sync routes apply it: protocol header, bearer token, check order.
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Replies are compared whole, so a reworded message in the relay must be changed here too. This
// text answers an absent protocol header only; a header with a wrong value gets a different
// message that quotes the value.
const std::string MISSING_HEADER = R"({"error":"missing required protocol header x-tarnwick-protocol=3"})";
const std::string UNAUTHORIZED = R"({"error":"missing or invalid auth token"})";
const std::string REGISTERED_NEW = R"({"registered":true})";
const std::string REGISTERED_AGAIN = R"({"registered":false})";

// A distinct, valid vault id per number.
std::string vault_id(unsigned n) { return fmt::format("5d9a0c1e-7b2f-4e3a-9c8d-{:012x}", n); }

// The parameter is the value passed to --mode, so each TEST_P below runs once per relay mode.
class Registration : public ::testing::TestWithParam<const char*> {};

TEST_P(Registration, FirstClaimsSameTokenAgainIsNotNewOtherTokenIsRefused) {
  // Each run starts its own relay, so vault 1 is unclaimed at this point and the log counts at the
  // end cover this run alone.
  RelayProcess relay({.args = {"--mode", GetParam(), "--p2p-port", "0"}});
  const std::string vault = vault_id(1);
  VaultClient owner{relay.port(), vault, "owner token"};
  VaultClient intruder{relay.port(), vault, "intruder token"};

  HttpReply first = owner.register_vault();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.body, REGISTERED_NEW);
  // A repeated claim also answers 200, so the status cannot tell a new vault from a known one;
  // only the body does.
  HttpReply again = owner.register_vault();
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, REGISTERED_AGAIN);

  // The refusal has the same status and body as a request without a token, so the reply does not
  // tell the caller that the vault is already taken.
  HttpReply refused = intruder.register_vault();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("content-type"), "application/json");
  EXPECT_EQ(refused.body, UNAUTHORIZED);
  // The refused claim must not have replaced or added a token, so pushing and pulling with it fail
  // as well. wait_ms=1 keeps the pull short should it ever be let in.
  EXPECT_EQ(intruder.push(Batch{.ops = {op_json("d", 1, "[1]")}}).status, 401);
  EXPECT_EQ(intruder.pull("wait_ms=1").status, 401);

  // The first token still opens the vault.
  HttpReply pushed = owner.push(Batch{.ops = {op_json("d", 1, "[1]")}});
  EXPECT_EQ(pushed.status, 200);
  EXPECT_EQ(pushed.body, R"({"accepted":1})");
  // Only the status is compared. Stateless mode drops a push that finds no waiting pull, so the
  // body need not hold the operation just pushed.
  EXPECT_EQ(owner.pull("wait_ms=1").status, 200);

  const std::string out = relay.stdout_text();
  auto new_line = lines_with(out, "INFO tarnwick_relay: vault " + vault + " registered (new=true)");
  auto again_line = lines_with(out, "INFO tarnwick_relay: vault " + vault + " registered (new=false)");
  EXPECT_EQ(new_line.size(), 1u) << out;
  EXPECT_EQ(again_line.size(), 1u) << out;                  // the refused attempt logs nothing
  EXPECT_THAT(out, ::testing::Not(HasSubstr("intruder")));  // tokens never reach the log
  EXPECT_THAT(out, ::testing::Not(HasSubstr("owner token")));
}

TEST_P(Registration, OtherTextFormsOfTheIdAreTheSameVault) {
  RelayProcess relay({.args = {"--mode", GetParam(), "--p2p-port", "0"}});
  const std::string lower = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
  // The same id in capitals, without hyphens and as a URN. If the relay kept the raw text as its
  // key, each of these would register as a new vault.
  const std::string forms[] = {"6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB", "6f1c2d3e4a5b4c6d8e7f0123456789ab",
                               "urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"};
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the commas inside the braces. This first claim is what makes every later form a repeat.
  EXPECT_EQ((VaultClient{relay.port(), lower, "tok"}.register_vault().body), REGISTERED_NEW);
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    VaultClient client{relay.port(), form, "tok"};
    EXPECT_EQ(client.register_vault().body, REGISTERED_AGAIN);
    // A different token must fail under this spelling too, which shows that the form reaches the
    // stored token and not just a vault of the same name.
    EXPECT_EQ((VaultClient{relay.port(), form, "other"}.register_vault().status), 401);
    EXPECT_EQ(client.push(Batch{}).status, 200);
  }
  // Every line names the vault in hyphenated lower case.
  const std::string out = relay.stdout_text();
  // One line for each of the three forms. The first claim logged new=true and the refused ones log
  // nothing, so neither adds to this count.
  EXPECT_EQ(lines_with(out, "vault " + lower + " registered (new=false)").size(), 3u) << out;
  EXPECT_EQ(lines_with(out, "push_ops vault=" + lower + " ops=0").size(), 3u) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("6F1C2D3E")));
}

INSTANTIATE_TEST_SUITE_P(BothModes, Registration, ::testing::Values("store-and-forward", "stateless"),
                         [](const auto& info) {
                           // The mode names contain hyphens, which GoogleTest does not allow in
                           // test names, so they are mapped to plain words. The std::string makes
                           // == compare text and not pointers.
                           return std::string(info.param) == "stateless" ? "Stateless" : "StoreAndForward";
                         });

TEST(RegistrationRace, SimultaneousFirstClaimsHaveExactlyOneWinner) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  const std::string vault = vault_id(2);
  constexpr int CLAIMANTS = 8;
  std::atomic<bool> go{false};
  // Declared after the relay, the vault id and the flag, which the tasks use by reference. It is
  // therefore destroyed first, and futures from std::async block in their destructor until their
  // task has ended.
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < CLAIMANTS; ++i) {
    // launch::async gives each claimant a thread of its own; a deferred task would not start
    // before get(), and the claims would run one by one. The index is captured by value because
    // the loop goes on changing it.
    replies.push_back(std::async(std::launch::async, [&, i] {
      while (!go.load()) std::this_thread::yield();
      return VaultClient{relay.port(), vault, "claimant " + std::to_string(i)}.register_vault();
    }));
  }
  // All claimants spin on this flag, so their requests start close together and not in the order
  // the threads were created.
  go = true;
  int winner = -1;
  for (int i = 0; i < CLAIMANTS; ++i) {
    // get() would block without limit on a request that hangs, so the test stops here if a reply
    // is not ready within 20 seconds.
    ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    HttpReply r = replies[i].get();
    if (r.status == 200) {
      EXPECT_EQ(r.body, REGISTERED_NEW);
      // winner stays -1 until the first 200, so a second 200 finds an index already there and
      // fails.
      EXPECT_EQ(winner, -1) << "two winners";
      winner = i;
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, UNAUTHORIZED);
    }
  }
  ASSERT_NE(winner, -1);
  // The claimant that was told it won must also be the one whose token was stored. If claimant 5
  // got the 200, "claimant 5" has to be recognised here.
  EXPECT_EQ((VaultClient{relay.port(), vault, "claimant " + std::to_string(winner)}.register_vault().body),
            REGISTERED_AGAIN);
  EXPECT_EQ(lines_with(relay.stdout_text(), "registered (new=true)").size(), 1u);
}

TEST(RegistrationInput, BodyIsNeitherReadNorChecked) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  VaultClient client{relay.port(), vault_id(3), "tok"};
  Headers h = client.headers();
  h.emplace_back("content-type", "text/plain");
  // The request is built by hand because the test needs its own content type and a body that is
  // not valid JSON.
  HttpReply r = relay.request("POST", "/vault/" + client.vault + "/register", h, "{not json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, REGISTERED_NEW);
}

TEST(RegistrationInput, VaultIdThatIsNotAUuidIsRefusedBeforeTheGate) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  // Plain words, a UUID whose last group has 11 digits and not 12, and a braced fragment. Braces
  // may not stand raw in a URL path, hence url_encode.
  for (const std::string bad : {"not-a-uuid", "6f1c2d3e-4a5b-4c6d-8e7f-0123456789a", "{6f1c2d3e}"}) {
    SCOPED_TRACE(bad);
    // Neither protocol header nor token: the path is checked first.
    HttpReply r = relay.request("POST", "/vault/" + url_encode(bad) + "/register");
    EXPECT_EQ(r.status, 400);
    // A path error is plain text, unlike the JSON errors of the gate, so the prefix also shows
    // which of the two checks answered.
    EXPECT_THAT(r.body, StartsWith("Invalid URL: "));
    EXPECT_THAT(r.header("content-type"), StartsWith("text/plain"));
  }
  HttpReply named = relay.request("POST", "/vault/not-a-uuid/register");
  EXPECT_THAT(named.body, HasSubstr("not-a-uuid"));
  EXPECT_THAT(relay.stdout_text(), ::testing::Not(HasSubstr("registered (new=")));
}

// ---- The gate through the binary.

struct GateCase {
  const char* name;
  Headers headers;
  int status;
  std::string body;
};

TEST(Gate, ProtocolHeaderIsCheckedBeforeTheToken) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  const std::string vault = vault_id(4);
  // With the vault registered beforehand, a case that passes the gate answers REGISTERED_AGAIN
  // whatever its place in the table.
  ASSERT_EQ((VaultClient{relay.port(), vault, "tok"}.register_vault().status), 200);
  const std::string bearer = "Bearer tok";
  // The message quotes the value received, except that one with bytes outside visible ASCII is
  // quoted as empty. When the header is repeated the first value decides: 3 then 2 passes, 2 then
  // 3 is refused.
  const GateCase cases[] = {
      {"absent", {{"authorization", bearer}}, 400, MISSING_HEADER},
      {"absent, no token either", {}, 400, MISSING_HEADER},
      {"absent, other token", {{"authorization", "Bearer nope"}}, 400, MISSING_HEADER},
      {"two",
       {{"x-tarnwick-protocol", "2"}, {"authorization", bearer}},
       400,
       R"({"error":"unsupported protocol version '2', expected 3"})"},
      {"empty",
       {{"x-tarnwick-protocol", ""}, {"authorization", bearer}},
       400,
       R"({"error":"unsupported protocol version '', expected 3"})"},
      {"leading zero",
       {{"x-tarnwick-protocol", "03"}, {"authorization", bearer}},
       400,
       R"({"error":"unsupported protocol version '03', expected 3"})"},
      {"decimal",
       {{"x-tarnwick-protocol", "3.0"}, {"authorization", bearer}},
       400,
       R"({"error":"unsupported protocol version '3.0', expected 3"})"},
      {"letter before",
       {{"x-tarnwick-protocol", "v3"}, {"authorization", bearer}},
       400,
       R"({"error":"unsupported protocol version 'v3', expected 3"})"},
      {"not visible ASCII",
       {{"x-tarnwick-protocol", "3\xc3\xa9"}, {"authorization", bearer}},
       400,
       R"({"error":"unsupported protocol version '', expected 3"})"},
      {"first of two counts (2 then 3)",
       {{"x-tarnwick-protocol", "2"}, {"x-tarnwick-protocol", "3"}, {"authorization", bearer}},
       400,
       R"({"error":"unsupported protocol version '2', expected 3"})"},
      {"first of two counts (3 then 2)",
       {{"x-tarnwick-protocol", "3"}, {"x-tarnwick-protocol", "2"}, {"authorization", bearer}},
       200,
       REGISTERED_AGAIN},
      {"capitalised name", {{"X-Tarnwick-Protocol", "3"}, {"authorization", bearer}}, 200, REGISTERED_AGAIN},
      {"tabs around", {{"x-tarnwick-protocol", "\t3\t"}, {"authorization", bearer}}, 200, REGISTERED_AGAIN},
      {"header present, token absent", {{"x-tarnwick-protocol", "3"}}, 401, UNAUTHORIZED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = relay.request("POST", "/vault/" + vault + "/register", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
}

TEST(Gate, PushAndPullApplyTheSameOrder) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  const std::string vault = vault_id(5);
  ASSERT_EQ((VaultClient{relay.port(), vault, "tok"}.register_vault().status), 200);
  const Headers json{{"content-type", "application/json"}};
  // Takes the headers by value and appends the content type that pushes carry; pull cases list
  // their headers without it.
  auto with = [&](Headers h) {
    h.insert(h.end(), json.begin(), json.end());
    return h;
  };
  const struct {
    const char* name;
    std::string method;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"push, nothing", "POST", with({}), 400, MISSING_HEADER},
      {"push, version 2", "POST", with({{"x-tarnwick-protocol", "2"}, {"authorization", "Bearer tok"}}), 400,
       R"({"error":"unsupported protocol version '2', expected 3"})"},
      {"push, no token", "POST", with({{"x-tarnwick-protocol", "3"}}), 401, UNAUTHORIZED},
      {"push, other token", "POST", with({{"x-tarnwick-protocol", "3"}, {"authorization", "Bearer TOK"}}), 401,
       UNAUTHORIZED},
      {"push, ok", "POST", with({{"x-tarnwick-protocol", "3"}, {"authorization", "Bearer tok"}}), 200,
       R"({"accepted":0})"},
      {"pull, nothing", "GET", {}, 400, MISSING_HEADER},
      {"pull, version 2",
       "GET",
       {{"x-tarnwick-protocol", "2"}, {"authorization", "Bearer tok"}},
       400,
       R"({"error":"unsupported protocol version '2', expected 3"})"},
      {"pull, no token", "GET", {{"x-tarnwick-protocol", "3"}}, 401, UNAUTHORIZED},
      {"pull, other token", "GET", {{"x-tarnwick-protocol", "3"}, {"authorization", "Bearer tok2"}}, 401, UNAUTHORIZED},
      {"pull, token with trailing spaces",
       "GET",
       {{"x-tarnwick-protocol", "3"}, {"authorization", "Bearer tok  "}},
       200,
       EMPTY_PULL},
      {"pull, ok", "GET", {{"x-tarnwick-protocol", "3"}, {"authorization", "Bearer tok"}}, 200, EMPTY_PULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty operation list lets the accepted push answer 0 and leaves no operation behind for
    // the later pull cases, which expect EMPTY_PULL.
    HttpReply r = relay.request(c.method, "/vault/" + vault + "/ops", c.headers,
                                c.method == "POST" ? R"({"ops":[]})" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A push to a vault nobody registered is logged before it is refused.
  const std::string stranger = vault_id(6);
  HttpReply r = VaultClient{relay.port(), stranger, "tok"}.push(Batch{.ops = {op_json("d", 1, "[]")}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, UNAUTHORIZED);
  // This line shows only that the batch was read and counted, not that it was accepted.
  EXPECT_EQ(lines_with(relay.stdout_text(),
                       "push_ops vault=" + stranger + " ops=1 checkpoints=0 snapshots=0 approvals=0 audits=0")
                .size(),
            1u);
  EXPECT_EQ((VaultClient{relay.port(), stranger, "tok"}.pull().status), 401);
}

TEST(Gate, BearerTokenParsing) {
  RelayProcess relay({.args = {"--p2p-port", "0"}});
  // On a fresh vault an absent token answers 401 and a present one registers.
  const struct {
    const char* name;
    std::vector<std::string> authorization;  // header values in order; none: no header
    // Whether the header yields a token at all; it selects both the expected status and the
    // expected body.
    bool token_present;
  } cases[] = {
      {"no header", {}, false},
      {"scheme in lower case", {"bearer tok"}, false},
      {"scheme in capitals", {"BEARER tok"}, false},
      {"scheme alone", {"Bearer"}, false},
      {"scheme and one space", {"Bearer "}, false},
      {"scheme and spaces", {"Bearer     "}, false},
      {"scheme and tabs", {"Bearer \t\t"}, false},
      {"tab instead of the space", {"Bearer\ttok"}, false},
      {"other scheme", {"Basic dG9rOnB3"}, false},
      {"not visible ASCII", {"Bearer t\xc3\xb6k"}, false},
      {"empty first of two", {"", "Bearer tok"}, false},
      {"plain token", {"Bearer tok"}, true},
      {"inner spaces and tabs", {"Bearer a b\tc"}, true},
      {"one character", {"Bearer x"}, true},
      {"first of two counts", {"Bearer tok", "Basic x"}, true},
  };
  // Each case gets its own vault, 101 to 115. On a shared one, the second different token would be
  // refused as a mismatch, which looks the same as no token. The range also stays clear of vault 7
  // below.
  unsigned n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h{{"x-tarnwick-protocol", "3"}};
    // Values are added in table order, since the first of two headers is the one that counts. An
    // empty list adds no header.
    for (const auto& v : c.authorization) h.emplace_back("authorization", v);
    HttpReply r = relay.request("POST", "/vault/" + vault_id(++n) + "/register", h);
    EXPECT_EQ(r.status, c.token_present ? 200 : 401);
    EXPECT_EQ(r.body, c.token_present ? REGISTERED_NEW : UNAUTHORIZED);
  }

  // Spacing around the token does not change it; letter case does.
  const std::string vault = vault_id(7);
  auto register_with = [&](const std::string& value) {
    return relay.request("POST", "/vault/" + vault + "/register",
                         {{"x-tarnwick-protocol", "3"}, {"authorization", value}});
  };
  // This claim must come first: it fixes the token that the following lines are measured against.
  EXPECT_EQ(register_with("Bearer s3cret").body, REGISTERED_NEW);
  EXPECT_EQ(register_with("Bearer     s3cret   ").body, REGISTERED_AGAIN);
  EXPECT_EQ(register_with("Bearer \ts3cret\t").body, REGISTERED_AGAIN);
  EXPECT_EQ(register_with("Bearer S3CRET").status, 401);
  EXPECT_EQ(register_with("Bearer s3cret!").status, 401);
  // Spaces are dropped around the token but not inside it, so "s3 cret" is a different token from
  // "s3cret".
  EXPECT_EQ(register_with("Bearer s3 cret").status, 401);
}

}  // namespace
}  // namespace tarnwick::testing
