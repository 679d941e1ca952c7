#include "relay/pairing/pairing_records.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <string_view>

namespace tarnwick::relay {
namespace {

using Kind = http::JsonRejection::Kind;

// VAULT and HOST are spelled out again inside the raw JSON bodies below, so a change here has to
// be made there too.
const char* const VAULT = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
const char* const HOST = "11111111-2222-4333-8444-555555555555";
const char* const DEVICE = "99999999-8888-4777-a666-555555555555";

// Dereferences the parse result unchecked, so the text must be a valid UUID; meant for the
// constants above.
http::Uuid uuid(std::string_view text) { return *http::parse_uuid(text); }

// Copies the body into a padded_string because simdjson may read past the end of its input and
// needs spare bytes there. That buffer dies on return, while the tests go on to use the record and
// the error text, so neither may point into it.
template <class R>
boost::system::result<R, http::JsonRejection> decode(std::string_view body) {
  simdjson::padded_string padded(body);
  return R::from_json(padded);
}

// Fixes both UUIDs to VAULT and HOST, so a row that spells them in another form still has to
// decode to the same bytes.
PairSessionCreateRequest create(std::string spake, std::string challenge, std::uint64_t ttl) {
  return {uuid(VAULT), uuid(HOST), std::move(spake), std::move(challenge), ttl};
}

TEST(PairSessionCreateRequestFromJson, AcceptsEveryInputForm) {
  const struct {
    const char* why;
    std::string body;
    PairSessionCreateRequest expected;
  } cases[] = {
      {"object form",
       R"({"vault_id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","host_device_id":"11111111-2222-4333-8444-555555555555","host_spake_msg_b64":"s","challenge_b64":"c","ttl_ms":0})",
       create("s", "c", 0)},
      {"keys in any order, unknown keys ignored",
       R"({"ttl_ms":7,"x":[1,{"y":null}],"challenge_b64":"c","host_spake_msg_b64":"s","host_device_id":"11111111-2222-4333-8444-555555555555","vault_id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"})",
       create("s", "c", 7)},
      {"array form",
       R"(["6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","11111111-2222-4333-8444-555555555555","s","c",18446744073709551615])",
       create("s", "c", UINT64_MAX)},
      {"other UUID forms in either case",
       R"({"vault_id":"6F1C2D3E4A5B4C6D8E7F0123456789AB","host_device_id":"urn:uuid:11111111-2222-4333-8444-555555555555","host_spake_msg_b64":"s","challenge_b64":"c","ttl_ms":0})",
       create("s", "c", 0)},
      {"braced UUID",
       R"({"vault_id":"{6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab}","host_device_id":"11111111-2222-4333-8444-555555555555","host_spake_msg_b64":"s","challenge_b64":"c","ttl_ms":0})",
       create("s", "c", 0)},
      {"strings kept exactly, whitespace and escapes included",
       R"({"vault_id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","host_device_id":"11111111-2222-4333-8444-555555555555","host_spake_msg_b64":"  s \n","challenge_b64":"\u0063\t","ttl_ms":1})",
       create("  s \n", "c\t", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = decode<PairSessionCreateRequest>(c.body);
    // Has to come before `*got`, which needs a value. A failed ASSERT leaves the whole test, so
    // later rows do not run; the trace names the row that stopped it.
    ASSERT_TRUE(got.has_value()) << got.error().description;
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(PairSessionCreateRequestFromJson, RefusesShapeTypeAndValueFaults) {
  // Columns are 1-based and point at the value's last character (strings:
  // the closing quote; containers: the opening bracket; missing fields: the
  // closing brace).
  const struct {
    const char* why;
    std::string body;
    const char* description;
  } cases[] = {
      {"empty object", R"({})", "missing field `vault_id` at line 1 column 2"},
      {"missing ttl_ms",
       R"({"vault_id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","host_device_id":"11111111-2222-4333-8444-555555555555","host_spake_msg_b64":"s","challenge_b64":"c"})",
       "missing field `ttl_ms` at line 1 column 152"},
      {"negative ttl_ms", R"({"ttl_ms":-1})", "ttl_ms: invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {"fractional ttl_ms", R"({"ttl_ms":1.5})",
       "ttl_ms: invalid type: floating point `1.5`, expected u64 at line 1 column 13"},
      {"quoted ttl_ms", R"({"ttl_ms":"5"})", "ttl_ms: invalid type: string \"5\", expected u64 at line 1 column 13"},
      {"null ttl_ms", R"({"ttl_ms":null})", "ttl_ms: invalid type: null, expected u64 at line 1 column 14"},
      {"ttl_ms above u64", R"({"ttl_ms":18446744073709551616})",
       "ttl_ms: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 30"},
      {"not a UUID", R"({"vault_id":"abc"})",
       "vault_id: UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 "
       "column 17"},
      {"UUID with a bad digit", R"({"vault_id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ag"})",
       "vault_id: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `g` at 36 at line 1 column 50"},
      {"numeric UUID", R"({"host_device_id":5})",
       "host_device_id: invalid type: integer `5`, expected a UUID string at line 1 column 19"},
      {"null UUID", R"({"vault_id":null})", "vault_id: invalid type: null, expected a UUID string at line 1 column 16"},
      {"numeric string field", R"({"host_spake_msg_b64":1})",
       "host_spake_msg_b64: invalid type: integer `1`, expected a string at line 1 column 23"},
      {"array string field", R"({"challenge_b64":["c"]})",
       "challenge_b64: invalid type: sequence, expected a string at line 1 column 18"},
      {"duplicate key", R"({"ttl_ms":1,"ttl_ms":2})", "duplicate field `ttl_ms` at line 1 column 20"},
      {"short array form", R"(["6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"])",
       "invalid length 1, expected struct PairSessionCreateRequest with 5 elements at line 1 column 40"},
      {"long array form",
       R"(["6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","11111111-2222-4333-8444-555555555555","s","c",0,0])",
       "invalid length 6, expected struct PairSessionCreateRequest with 5 elements at line 1 column 91"},
      {"scalar body", R"(true)",
       "invalid type: boolean `true`, expected struct PairSessionCreateRequest at line 1 column 4"},
      {"data fault before a grammar fault", R"({"ttl_ms":-1,)",
       "ttl_ms: invalid value: integer `-1`, expected u64 at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = decode<PairSessionCreateRequest>(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Data);
    EXPECT_EQ(got.error().description, c.description);
  }
}

// The columns differ in what they point at. An empty body has no character to name, so it is
// column 0; `{"accepted":true` ends at column 16, its last character; and in `tru}` the brace at
// column 16 stands where the `e` was expected. An ignored value is still checked for grammar, and
// its key appears in the path.
TEST(PairingRequestsFromJson, RefuseGrammarFaults) {
  const struct {
    const char* why;
    std::string body;
    const char* description;
  } cases[] = {
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"unclosed object", R"({"accepted":true)", "EOF while parsing an object at line 1 column 16"},
      {"trailing characters", R"({"accepted":true} x)", "trailing characters at line 1 column 19"},
      {"bad literal", R"({"accepted":tru})", "accepted: expected ident at line 1 column 16"},
      {"bad literal in an ignored value", R"({"x":nul,"accepted":true})", "x: expected ident at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = decode<PairConfirmRequest>(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Syntax);
    EXPECT_EQ(got.error().description, c.description);
  }
}

TEST(PairClientAuthSubmitRequestFromJson, ReadsTheNestedPayloadInBothForms) {
  const core::PairClientAuthPayload payload{
      .client_spake_msg_b64 = " m ",
      .device_id = to_machine_uuid(uuid(DEVICE)),
      .exchange_key_b64 = "x",
      .signing_key_b64 = "s",
      .proof_signature_b64 = "p",
  };
  for (
      const char* body : {
          R"({"client_auth":{"client_spake_msg_b64":" m ","device_id":"99999999-8888-4777-a666-555555555555","exchange_key_b64":"x","signing_key_b64":"s","proof_signature_b64":"p"}})",
          R"({"client_auth":{"proof_signature_b64":"p","signing_key_b64":"s","exchange_key_b64":"x","device_id":"9999999988884777A666555555555555","client_spake_msg_b64":" m ","extra":1}})",
          R"([[" m ","99999999-8888-4777-a666-555555555555","x","s","p"]])",
      }) {
    SCOPED_TRACE(body);
    auto got = decode<PairClientAuthSubmitRequest>(body);
    ASSERT_TRUE(got.has_value()) << got.error().description;
    EXPECT_EQ(got->client_auth, payload);
  }
}

// Object steps are joined with a dot and array steps appear as zero-based indexes, so `[["m",7]]`
// fails at `[0][1]`, the place of device_id. In the first row device_id sits one level too high:
// there it is an unknown key, so its bad value "x" goes unnoticed and the missing client_auth is
// reported instead. A field missing from the payload is reported at the inner closing brace,
// column 43.
TEST(PairClientAuthSubmitRequestFromJson, NamesTheNestedPathOfAFault) {
  const struct {
    const char* why;
    std::string body;
    const char* description;
  } cases[] = {
      {"no client_auth", R"({"device_id":"x"})", "missing field `client_auth` at line 1 column 17"},
      {"null client_auth", R"({"client_auth":null})",
       "client_auth: invalid type: null, expected struct PairClientAuthPayload at line 1 column 19"},
      {"string client_auth", R"({"client_auth":"x"})",
       "client_auth: invalid type: string \"x\", expected struct PairClientAuthPayload at line 1 column 18"},
      {"missing field inside", R"({"client_auth":{"client_spake_msg_b64":"m"}})",
       "client_auth: missing field `device_id` at line 1 column 43"},
      {"bad device id", R"({"client_auth":{"device_id":"zz"}})",
       "client_auth.device_id: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
       "followed by [0-9a-fA-F-], found `z` at 1 at line 1 column 32"},
      {"numeric key field", R"({"client_auth":{"exchange_key_b64":32}})",
       "client_auth.exchange_key_b64: invalid type: integer `32`, expected a string at line 1 column 37"},
      {"short array-form payload", R"({"client_auth":["m"]})",
       "client_auth: invalid length 1, expected struct PairClientAuthPayload with 5 elements at line 1 column 20"},
      {"fault in array form", R"([["m",7]])",
       "[0][1]: invalid type: integer `7`, expected a UUID string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = decode<PairClientAuthSubmitRequest>(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Data);
    EXPECT_EQ(got.error().description, c.description);
  }
}

TEST(PairConfirmRequestFromJson, TakesOnlyABoolean) {
  for (auto [body, accepted] :
       {std::pair{R"({"accepted":true})", true}, std::pair{R"({"accepted":false})", false},
        std::pair{R"([true])", true}, std::pair{" { \"accepted\" : false , \"x\":1 } ", false}}) {
    SCOPED_TRACE(body);
    auto got = decode<PairConfirmRequest>(body);
    ASSERT_TRUE(got.has_value()) << got.error().description;
    EXPECT_EQ(got->accepted, accepted);
  }
  const struct {
    const char* why;
    std::string body;
    const char* description;
  } refused[] = {
      {"integer", R"({"accepted":1})", "accepted: invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {"string", R"({"accepted":"true"})",
       "accepted: invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {"null", R"({"accepted":null})", "accepted: invalid type: null, expected a boolean at line 1 column 16"},
      {"missing", R"({})", "missing field `accepted` at line 1 column 2"},
      {"empty array form", R"([])",
       "invalid length 0, expected struct PairConfirmRequest with 1 elements at line 1 column 2"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    auto got = decode<PairConfirmRequest>(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Data);
    EXPECT_EQ(got.error().description, c.description);
  }
}

TEST(PairBundleUploadRequestFromJson, KeepsALargeBundleExactly) {
  const std::string bundle = " " + std::string(3 * 1024 * 1024, 'A') + "\n";  // above the reused-parser size
  auto got = decode<PairBundleUploadRequest>("{\"bundle_b64\":\" " + std::string(3 * 1024 * 1024, 'A') + "\\n\"}");
  ASSERT_TRUE(got.has_value()) << got.error().description;
  EXPECT_EQ(got->bundle_b64, bundle);

  auto refused = decode<PairBundleUploadRequest>(R"({"bundle_b64":[65]})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().description, "bundle_b64: invalid type: sequence, expected a string at line 1 column 15");
}

}  // namespace
}  // namespace tarnwick::relay
