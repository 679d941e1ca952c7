/*
 * Checks the decoders for push bodies, since maps and pull queries against exact results, mostly
 * through tables of inputs with the value or message each must give. Push bodies go through the
 * decode helper, and each outcome is compared in three parts: accepted or refused, Data or Syntax,
 * and the full message text. Larger tests add what tables cover poorly: nesting depth, bodies of
 * several megabytes, byte arrays of many lengths, and random edits checked against the strict
 * grammar checker. Messages are compared character by character, so a change of wording or column
 * counting in the decoder shows up here.
 */
#include "relay/sync/records_json.h"

#include "relay/sync/json_syntax.h"
#include "relay/sync/records_writer.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <random>
#include <string>

namespace tarnwick::relay {
namespace {

using Kind = http::JsonRejection::Kind;

// Copies the text into a simdjson buffer with spare bytes after its end, because simdjson may read
// past the last character of its input. The buffer is destroyed when this returns, so the
// comparisons in the tests hold only if the decoded request and the rejection own their text
// instead of pointing into the body.
boost::system::result<PushOpsRequest, http::JsonRejection> decode(std::string_view body) {
  simdjson::padded_string padded(body);
  return PushOpsRequest::from_json(padded);
}

// Gives the expected records in the order device, seq, payload, which is also the order of the
// array form. Payloads are written as raw byte values, so text in a body has to be spelled out as
// its UTF-8 bytes here: "hi" becomes {104, 105}.
RelayOp op(std::string device, std::uint64_t seq, Bytes payload) {
  return {std::move(device), seq, std::move(payload)};
}

// Each accepted body is paired with the whole request it must produce, so a field that is lost,
// swapped or filled from the wrong list fails the comparison. The case with all five lists writes
// its keys in reverse order and gives each record different numbers, which exposes lists that are
// matched by position instead of by key.
TEST(PushOpsRequestFromJson, AcceptsEveryInputForm) {
  const struct {
    const char* why;
    std::string body;
    // Lists a case does not name are expected to be empty, and a checkpoint without device_seq is
    // expected to hold 0. In array form the body's lists stand in the order ops, checkpoints,
    // snapshots, approvals, audits, and only the first is required, so `[[]]` equals the empty
    // request.
    PushOpsRequest expected;
  } cases[] = {
      {"smallest body", R"({"ops":[]})", {}},
      {"unknown key ignored", R"({"ops":[],"extra":1})", {}},
      {"unknown key with any nested value",
       R"({"x":{"a":[1,-2.5e3,"s",true,false,null,{}],"b":{"c":[[]]}},"ops":[{"z":[1,{"q":null}],"device_id":"d","seq":1,"payload":[]}]})",
       {.ops = {op("d", 1, {})}}},
      {"object op", R"({"ops":[{"device_id":"d1","seq":7,"payload":[1,2]}]})", {.ops = {op("d1", 7, {1, 2})}}},
      {"keys in any order", R"({"ops":[{"payload":[9],"seq":3,"device_id":"d"}]})", {.ops = {op("d", 3, {9})}}},
      {"array-form op", R"({"ops":[["d1",7,[1,2]]]})", {.ops = {op("d1", 7, {1, 2})}}},
      {"array-form body", R"([[["d",1,[]]],[],[],[],[]])", {.ops = {op("d", 1, {})}}},
      {"array-form body without optional lists", R"([[]])", {}},
      {"string payload", R"({"ops":[{"device_id":"d","seq":1,"payload":"hi"}]})", {.ops = {op("d", 1, {104, 105})}}},
      {"escaped string payload",
       R"({"ops":[{"device_id":"d","seq":1,"payload":"\u00e9\n"}]})",
       {.ops = {op("d", 1, {0xc3, 0xa9, 0x0a})}}},
      {"surrogate pair payload",
       R"({"ops":[{"device_id":"d","seq":1,"payload":"\ud83d\ude00"}]})",
       {.ops = {op("d", 1, {0xf0, 0x9f, 0x98, 0x80})}}},
      {"raw UTF-8 payload",
       "{\"ops\":[{\"device_id\":\"d\",\"seq\":1,\"payload\":\"\xc3\xa9\"}]}",
       {.ops = {op("d", 1, {0xc3, 0xa9})}}},
      {"empty payloads",
       R"({"ops":[{"device_id":"","seq":0,"payload":""},["",0,[]]]})",
       {.ops = {op("", 0, {}), op("", 0, {})}}},
      {"byte bounds",
       R"({"ops":[{"device_id":"d","seq":1,"payload":[0,9,10,99,100,255]}]})",
       {.ops = {op("d", 1, {0, 9, 10, 99, 100, 255})}}},
      {"whitespace everywhere",
       " {\n\t\"ops\" : [ { \"device_id\" : \"d\" , \"seq\" : 1 ,\r\n \"payload\" : [ 1 , 2\n,3 ] } ] } \n",
       {.ops = {op("d", 1, {1, 2, 3})}}},
      {"largest u64",
       R"({"ops":[{"device_id":"d","seq":18446744073709551615,"payload":[]}]})",
       {.ops = {op("d", UINT64_MAX, {})}}},
      {"escaped key and id",
       R"({"o\u0070s":[{"device_id":"a\"b\\c\u00e9","s\u0065q":1,"payload":[]}]})",
       {.ops = {op("a\"b\\c\xc3\xa9", 1, {})}}},
      {"checkpoint without device_seq",
       R"({"ops":[],"checkpoints":[{"device_id":"d","timestamp":5,"payload":[1]}]})",
       {.checkpoints = {{"d", 5, {1}, 0}}}},
      {"array-form checkpoint, with and without device_seq",
       R"({"ops":[],"checkpoints":[["d",5,[1]],["e",6,"x",9]]})",
       {.checkpoints = {{"d", 5, {1}, 0}, {"e", 6, {'x'}, 9}}}},
      {"all five lists",
       R"({"audits":[{"audit_id":"a","timestamp":4,"payload":[4]}],"approvals":[{"request_id":"r","updated_at":3,"payload":[3]}],"snapshots":[{"device_id":"s","created_at":2,"payload":[2]}],"checkpoints":[{"device_id":"c","timestamp":1,"payload":[1],"device_seq":8}],"ops":[{"device_id":"o","seq":0,"payload":[0]}]})",
       {.ops = {op("o", 0, {0})},
        .checkpoints = {{"c", 1, {1}, 8}},
        .snapshots = {{"s", 2, {2}}},
        .approvals = {{"r", 3, {3}}},
        .audits = {{"a", 4, {4}}}}},
  };
  for (const auto& c : cases) {
    // The trace adds the case's description to a failure message; without it every row would fail
    // at the same source line with nothing to tell them apart.
    SCOPED_TRACE(c.why);
    auto got = decode(c.body);
    // Stops the test before *got is read, since a refused body holds no value to compare. The
    // streamed error text is evaluated only when the assertion fails, so reading the error here
    // does no harm on success.
    ASSERT_TRUE(got.has_value()) << got.error().description;
    EXPECT_EQ(*got, c.expected);
  }
}

// These bodies break the rules for shape, type or value. Several also contain a grammar fault
// further on, such as an unclosed string after a seq of -1, and must still report the earlier data
// fault. A decoder that validated the whole text before looking at the fields would fail those
// rows.
TEST(PushOpsRequestFromJson, RefusesShapeTypeAndValueFaults) {
  const struct {
    const char* why;
    // Number cases sit on both sides of the integer limits. -9223372036854775808 still counts as
    // an integer and is refused for its value, while one lower, or one above the largest u64, is
    // described as floating point and refused for its type. -0 also counts as floating point, so
    // it is not taken as 0.
    std::string body;
    // The column is 1-based and names the last character read when the fault is known. For a
    // scalar that is its final character: in the first payload case the 2 of 256 stands in column
    // 45 and the error says 47. A wrong array or object is refused at its opening bracket, a
    // repeated key at its closing quote, and a missing field or wrong length at the closing
    // bracket. Columns count characters, so two é before a fault move it by two, not four.
    const char* description;
  } cases[] = {
      {"empty object", R"({})", "missing field `ops` at line 1 column 2"},
      {"payload byte too large", R"({"ops":[{"device_id":"d","seq":1,"payload":[256]}]})",
       "ops[0].payload[0]: invalid value: integer `256`, expected u8 at line 1 column 47"},
      {"null list", R"({"ops":null})", "ops: invalid type: null, expected a sequence at line 1 column 11"},
      {"null optional list", R"({"ops":[],"checkpoints":null})",
       "checkpoints: invalid type: null, expected a sequence at line 1 column 28"},
      {"negative seq", R"({"ops":[{"device_id":"d","seq":-1,"payload":[]}]})",
       "ops[0].seq: invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {"fractional seq", R"({"ops":[{"device_id":"d","seq":1.5,"payload":[]}]})",
       "ops[0].seq: invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
      {"quoted seq", R"({"ops":[{"device_id":"d","seq":"7","payload":[]}]})",
       "ops[0].seq: invalid type: string \"7\", expected u64 at line 1 column 34"},
      {"exponent seq", R"({"ops":[{"device_id":"d","seq":1e2,"payload":[]}]})",
       "ops[0].seq: invalid type: floating point `100.0`, expected u64 at line 1 column 34"},
      {"negative zero seq", R"({"ops":[{"device_id":"d","seq":-0,"payload":[]}]})",
       "ops[0].seq: invalid type: floating point `-0.0`, expected u64 at line 1 column 33"},
      {"seq one above u64", R"({"ops":[{"device_id":"d","seq":18446744073709551616,"payload":[]}]})",
       "ops[0].seq: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 51"},
      {"seq below i64", R"({"ops":[{"device_id":"d","seq":-9223372036854775809,"payload":[]}]})",
       "ops[0].seq: invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 51"},
      {"seq at i64 minimum", R"({"ops":[{"device_id":"d","seq":-9223372036854775808,"payload":[]}]})",
       "ops[0].seq: invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 51"},
      {"boolean seq", R"({"ops":[{"device_id":"d","seq":true,"payload":[]}]})",
       "ops[0].seq: invalid type: boolean `true`, expected u64 at line 1 column 35"},
      {"array seq", R"({"ops":[{"device_id":"d","seq":[1],"payload":[]}]})",
       "ops[0].seq: invalid type: sequence, expected u64 at line 1 column 32"},
      {"object seq", R"({"ops":[{"device_id":"d","seq":{},"payload":[]}]})",
       "ops[0].seq: invalid type: map, expected u64 at line 1 column 32"},
      {"null seq", R"({"ops":[{"device_id":"d","seq":null,"payload":[]}]})",
       "ops[0].seq: invalid type: null, expected u64 at line 1 column 35"},
      {"numeric device id", R"({"ops":[{"device_id":5,"seq":1,"payload":[]}]})",
       "ops[0].device_id: invalid type: integer `5`, expected a string at line 1 column 22"},
      {"null payload", R"({"ops":[{"device_id":"d","seq":1,"payload":null}]})",
       "ops[0].payload: invalid type: null, expected byte array at line 1 column 47"},
      {"numeric payload", R"({"ops":[{"device_id":"d","seq":1,"payload":7}]})",
       "ops[0].payload: invalid type: integer `7`, expected byte array at line 1 column 44"},
      {"negative payload byte after spaces", R"({"ops":[{"device_id":"d","seq":1,"payload":[ 1, 2, -1]}]})",
       "ops[0].payload[2]: invalid value: integer `-1`, expected u8 at line 1 column 53"},
      {"fractional payload byte", R"({"ops":[{"device_id":"d","seq":1,"payload":[1.5]}]})",
       "ops[0].payload[0]: invalid type: floating point `1.5`, expected u8 at line 1 column 47"},
      {"string payload byte", R"({"ops":[{"device_id":"d","seq":1,"payload":[1,"a"]}]})",
       "ops[0].payload[1]: invalid type: string \"a\", expected u8 at line 1 column 49"},
      {"nested payload array", R"({"ops":[{"device_id":"d","seq":1,"payload":[[1]]}]})",
       "ops[0].payload[0]: invalid type: sequence, expected u8 at line 1 column 45"},
      {"null payload byte", R"({"ops":[{"device_id":"d","seq":1,"payload":[null]}]})",
       "ops[0].payload[0]: invalid type: null, expected u8 at line 1 column 48"},
      {"duplicate body key", R"({"ops":[],"ops":[]})", "duplicate field `ops` at line 1 column 15"},
      {"duplicate record key", R"({"ops":[{"seq":1,"seq":2}]})", "ops[0]: duplicate field `seq` at line 1 column 22"},
      {"duplicate before its bad value", R"({"ops":[{"seq":1,"seq":"x"}]})",
       "ops[0]: duplicate field `seq` at line 1 column 22"},
      {"missing payload", R"({"ops":[{"device_id":"d","seq":1}]})",
       "ops[0]: missing field `payload` at line 1 column 33"},
      {"missing fields reported in table order", R"({"ops":[{"payload":[]}]})",
       "ops[0]: missing field `device_id` at line 1 column 22"},
      {"short array-form op", R"({"ops":[["d",1]]})",
       "ops[0]: invalid length 2, expected struct RelayOp with 3 elements at line 1 column 15"},
      {"long array-form op", R"({"ops":[["d",1,[],5]]})",
       "ops[0]: invalid length 4, expected struct RelayOp with 3 elements at line 1 column 20"},
      {"long array-form checkpoint", R"({"ops":[],"checkpoints":[["d",1,[],2,3]]})",
       "checkpoints[0]: invalid length 5, expected struct RelayCheckpoint with 4 elements at line 1 column 39"},
      {"short array-form snapshot", R"({"ops":[],"snapshots":[[]]})",
       "snapshots[0]: invalid length 0, expected struct RelaySnapshot with 3 elements at line 1 column 25"},
      {"short array-form approval", R"({"ops":[],"approvals":[["r"]]})",
       "approvals[0]: invalid length 1, expected struct RelayApproval with 3 elements at line 1 column 28"},
      {"short array-form audit", R"({"ops":[],"audits":[["a",1]]})",
       "audits[0]: invalid length 2, expected struct RelayAudit with 3 elements at line 1 column 27"},
      {"empty array-form body", R"([])",
       "invalid length 0, expected struct PushOpsRequest with 5 elements at line 1 column 2"},
      {"null in array form", R"({"ops":[["d",1,[],null]],"checkpoints":[["d",1,[],null]]})",
       "ops[0]: invalid length 4, expected struct RelayOp with 3 elements at line 1 column 23"},
      {"null optional element", R"({"ops":[],"checkpoints":[["d",1,[],null]]})",
       "checkpoints[0][3]: invalid type: null, expected u64 at line 1 column 39"},
      {"scalar body", R"(5)", "invalid type: integer `5`, expected struct PushOpsRequest at line 1 column 1"},
      {"string body", R"("x")", "invalid type: string \"x\", expected struct PushOpsRequest at line 1 column 3"},
      {"null body", R"(null)", "invalid type: null, expected struct PushOpsRequest at line 1 column 4"},
      {"scalar record", R"({"ops":[1]})",
       "ops[0]: invalid type: integer `1`, expected struct RelayOp at line 1 column 9"},
      {"record fault before a later grammar fault", R"({"ops":[1 2]})",
       "ops[0]: invalid type: integer `1`, expected struct RelayOp at line 1 column 9"},
      {"data fault before trailing characters", R"({"ops":5} x)",
       "ops: invalid type: integer `5`, expected a sequence at line 1 column 8"},
      {"data fault before invalid UTF-8", "{\"ops\":[{\"device_id\":\"d\",\"seq\":-1,\"payload\":\"\xff\"}]}",
       "ops[0].seq: invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {"data fault before an unclosed string", R"({"ops":[{"device_id":"d","seq":-1,"payload":"ab)",
       "ops[0].seq: invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {"missing field before a grammar fault", R"({"ops":[{"device_id":"d"}], "x":[1 2]})",
       "ops[0]: missing field `seq` at line 1 column 25"},
      {"position on a later line",
       "{\n  \"ops\": [\n    {\"device_id\": \"d\", \"seq\": 1, \"payload\": [300]}\n  ]\n}",
       "ops[0].payload[0]: invalid value: integer `300`, expected u8 at line 3 column 48"},
      {"column counts characters", "{\"ops\":[{\"device_id\":\"\xc3\xa9\xc3\xa9\",\"seq\":-1,\"payload\":[]}]}",
       "ops[0].seq: invalid value: integer `-1`, expected u64 at line 1 column 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = decode(c.body);
    ASSERT_FALSE(got.has_value());
    // The kind is checked apart from the text because the message itself does not say whether a
    // fault is one of data or of grammar.
    EXPECT_EQ(got.error().kind, Kind::Data);
    // The path before the colon leads to the faulty value, as in ops[0].payload[2], with indexes
    // from 0. Faults of the body itself have no path, and a missing or repeated field is charged
    // to the record that holds it, so it ends at ops[0].
    EXPECT_EQ(got.error().description, c.description);
  }
}

// Grammar is enforced inside ignored values too: many rows put the fault under the unknown key x
// after a complete ops list, so a decoder that skipped unknown values unread, or stopped once it
// had its lists, would accept them.
TEST(PushOpsRequestFromJson, RefusesGrammarFaults) {
  const struct {
    const char* why;
    std::string body;
    const char* description;
  } cases[] = {
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", " \n", "EOF while parsing a value at line 2 column 0"},
      {"unclosed list", R"({"ops":[)", "ops: EOF while parsing a list at line 1 column 8"},
      {"unclosed object", R"({"ops":[])", "EOF while parsing an object at line 1 column 9"},
      {"missing comma in ignored value", R"({"ops":[],"x":[1 2]})", "x: expected `,` or `]` at line 1 column 18"},
      {"missing comma between members", R"({"ops":[] "x":1})", "expected `,` or `}` at line 1 column 11"},
      {"trailing characters", R"({"ops":[]} x)", "trailing characters at line 1 column 12"},
      {"second document", R"({"ops":[]}{})", "trailing characters at line 1 column 11"},
      {"trailing comma in object", R"({"ops":[],})", "trailing comma at line 1 column 11"},
      {"trailing comma in payload", R"({"ops":[{"device_id":"d","seq":1,"payload":[1,]}]})",
       "ops[0].payload: trailing comma at line 1 column 47"},
      {"missing colon", R"({"ops" []})", "expected `:` at line 1 column 8"},
      {"unquoted key", R"({ops:[]})", "key must be a string at line 1 column 2"},
      {"bad literal", R"({"ops":[],"x":tru})", "x: expected ident at line 1 column 18"},
      {"leading zero", R"({"ops":[{"device_id":"d","seq":01,"payload":[]}]})",
       "ops[0].seq: invalid number at line 1 column 33"},
      {"leading zero in payload", R"({"ops":[{"device_id":"d","seq":1,"payload":[1,02]}]})",
       "ops[0].payload[1]: invalid number at line 1 column 48"},
      {"missing payload element", R"({"ops":[{"device_id":"d","seq":1,"payload":[1,,2]}]})",
       "ops[0].payload[1]: expected value at line 1 column 47"},
      {"letter in payload", R"({"ops":[{"device_id":"d","seq":1,"payload":[1,2x]}]})",
       "ops[0].payload: expected `,` or `]` at line 1 column 48"},
      {"number out of range", R"({"ops":[],"x":1e400})", "x: number out of range at line 1 column 19"},
      {"bare minus", R"({"ops":[],"x":-})", "x: invalid number at line 1 column 16"},
      {"invalid UTF-8 in a string", "{\"ops\":[],\"x\":\"a\xff\"}",
       "x: invalid unicode code point at line 1 column 17"},
      {"invalid UTF-8 in a key", "{\"ops\":[],\"\xc3\x28\":1}", "invalid unicode code point at line 1 column 12"},
      {"overlong UTF-8", "{\"ops\":[],\"x\":\"\xc0\xaf\"}", "x: invalid unicode code point at line 1 column 16"},
      {"encoded surrogate", "{\"ops\":[],\"x\":\"\xed\xa0\x80\"}", "x: invalid unicode code point at line 1 column 16"},
      {"control character in a string", "{\"ops\":[],\"x\":\"a\x01\"}",
       "x: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
      {"invalid escape", R"({"ops":[],"x":"\q"})", "x: invalid escape at line 1 column 17"},
      {"short unicode escape", R"({"ops":[],"x":"\u12"})", "x: invalid escape at line 1 column 20"},
      {"lone low surrogate in a payload", R"({"ops":[{"device_id":"d","seq":1,"payload":"\udc00"}]})",
       "ops[0].payload: lone leading surrogate in hex escape at line 1 column 50"},
      {"high surrogate without its pair", R"({"ops":[],"x":"\ud800x"})",
       "x: unexpected end of hex escape at line 1 column 22"},
      {"unclosed string", R"({"ops":[],"x":"abc)", "x: EOF while parsing a string at line 1 column 18"},
      {"byte order mark", "\xef\xbb\xbf{\"ops\":[]}", "expected value at line 1 column 1"},
      {"vertical tab is not whitespace", "{\"ops\":[],\"x\":\v1}", "x: expected value at line 1 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = decode(c.body);
    ASSERT_FALSE(got.has_value());
    // A Data result would mean the decoder had judged a type or value where the text is not JSON
    // at all.
    EXPECT_EQ(got.error().kind, Kind::Syntax);
    EXPECT_EQ(got.error().description, c.description);
  }
}

// Depth is counted over the whole document, including values that are read only to be skipped, so
// an unknown key cannot carry unlimited nesting.
TEST(PushOpsRequestFromJson, NestingLimitAppliesToIgnoredValues) {
  auto nested = [](int levels) {
    // The text before the first bracket is 14 characters long, which the column in the expected
    // messages relies on; changing this prefix means changing those columns too. The brackets are
    // balanced, so depth is the only thing wrong with the body.
    return R"({"ops":[],"x":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  // The body object is the first level: 126 arrays inside it make 127.
  EXPECT_TRUE(decode(nested(126)).has_value());

  auto got = decode(nested(127));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::Syntax);
  // The refused bracket is the 127th, so it lies inside 126 open arrays, each contributing one [0]
  // after the key x. Its 0-based offset of 140 becomes column 141.
  std::string path = "x";
  for (int i = 0; i < 126; ++i) path += "[0]";
  // The refused bracket is the 127th '[' at offset 14 + 126.
  EXPECT_EQ(got.error().description, path + ": recursion limit exceeded at line 1 column 141");

  // Far deeper than the limit (and than the parser's own) still reports it.
  auto deep = decode(nested(5000));
  ASSERT_FALSE(deep.has_value());
  // The fault is still the 127th bracket, so the column equals that of the body with 127 levels,
  // however many brackets follow. Only the end of the message is searched for, leaving the path
  // open.
  EXPECT_NE(deep.error().description.find("recursion limit exceeded at line 1 column 141"), std::string::npos);
}

// Writes a request with to_json and reads it back, so writer and decoder are tested against each
// other; a mistake they shared would go unnoticed here, while the tables above use handwritten
// text.
TEST(PushOpsRequestFromJson, LargeBodyRoundTrips) {
  // About 4 MB of JSON: past the size at which a parser is kept per thread.
  PushOpsRequest request;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    Bytes payload(1024);
    // Because 7 is odd, k * 7 runs through all 256 byte values before repeating, so each payload
    // of 1024 bytes holds every value four times and mixes numbers of one, two and three digits.
    // The i * 31 term shifts the starting value, so neighbouring payloads differ and a mix-up
    // between ops is noticed.
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>((i * 31 + k * 7) & 0xFF);
    request.ops.push_back(op("device-" + std::to_string(i % 7), i, std::move(payload)));
    // The payload length runs from 0 to 4, so empty and very short arrays alternate with the long
    // ones of the ops. Timestamp and device_seq differ for every i above 0, which would reveal the
    // two being swapped.
    request.checkpoints.push_back({"c" + std::to_string(i), i * 2, Bytes(i % 5, 0xAB), i});
  }
  const std::string body = to_json(request);
  // Guards the purpose of the test: if the generated body shrank to 1 MiB (1048576 bytes) or less,
  // the round trip could still succeed without exercising a large input.
  ASSERT_GT(body.size(), std::size_t{1} << 20);
  auto got = decode(body);
  ASSERT_TRUE(got.has_value()) << got.error().description;
  EXPECT_EQ(*got, request);

  // A fault at the very end of the large body is still located.
  std::string broken = body;
  // The last character closes the body object. Turning it into a square bracket leaves everything
  // before it valid, so the decoder has to get through the whole body before it can find the
  // fault.
  broken.back() = ']';
  auto bad = decode(broken);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Kind::Syntax);
  // Searches for the message alone, since the column depends on the exact length of the generated
  // text.
  EXPECT_NE(bad.error().description.find("expected `,` or `}`"), std::string::npos) << bad.error().description;
}

// Byte arrays of every length around the 64-byte blocks of the fast reader,
// written compactly, with spaces and one per line; then with one element
// spoiled at each place, which must be named by its index.
TEST(PushOpsRequestFromJson, ByteArraysOfManyShapes) {
  // The fixed seed makes the bytes and the chosen spoilers the same on every run, so a failure can
  // be repeated. Adding a draw or changing the order of the loops changes all later cases.
  std::mt19937 rng(7);
  const char* separators[] = {",", ", ", " ,\n  "};
  const struct {
    const char* element;
    Kind kind;
    // Holds just the middle of the message. The index in front of it and the position after it
    // depend on where the element is placed, and are handled at the comparison.
    const char* message;
  } spoilers[] = {
      {"256", Kind::Data, "invalid value: integer `256`, expected u8"},
      {"1000", Kind::Data, "invalid value: integer `1000`, expected u8"},
      {"-1", Kind::Data, "invalid value: integer `-1`, expected u8"},
      {"2.0", Kind::Data, "invalid type: floating point `2.0`, expected u8"},
      {"\"7\"", Kind::Data, "invalid type: string \"7\", expected u8"},
      {"007", Kind::Syntax, "invalid number"},
      {"1e1", Kind::Data, "invalid type: floating point `10.0`, expected u8"},
  };
  // The lengths gather just below, at and above 16, 32, 64 and 128, where code that works in
  // blocks passes from full blocks to a remainder. Since elements take one to three digits plus a
  // separator, the text length varies further with the random values.
  for (std::size_t length : {0, 1, 2, 15, 16, 17, 21, 22, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 300}) {
    for (const char* sep : separators) {
      Bytes bytes(length);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      // Builds the body with one element replaced by the given text. An index outside the array
      // leaves all elements intact, which is how the same helper also produces the valid body.
      auto body_with = [&](std::size_t spoiled, const char* element) {
        std::string body = R"({"ops":[{"device_id":"d","seq":1,"payload":[)";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (i) body += sep;
          body += i == spoiled ? std::string(element) : std::to_string(bytes[i]);
        }
        return body + "]}]}";
      };
      SCOPED_TRACE(testing::Message() << "length " << length << " separator '" << sep << "'");
      // SIZE_MAX matches no index, so the empty element text is not used and the body stays valid.
      // This runs before the spoiled variants, so that a later refusal can be put down to the
      // spoiled element alone.
      auto good = decode(body_with(SIZE_MAX, ""));
      ASSERT_TRUE(good.has_value()) << good.error().description;
      EXPECT_EQ(good->ops.at(0).payload, bytes);
      // Spoils the first, middle and last element; for length 300 these are 0, 150 and 299. With
      // length 1 all three are index 0, and the element may get a different spoiler each time.
      for (std::size_t spoiled : {std::size_t{0}, length / 2, length - 1}) {
        // An empty array has no element to spoil. For it, length - 1 has already wrapped round to
        // SIZE_MAX, but the loop is left before any of the three indexes is used.
        if (length == 0) break;
        const auto& s = spoilers[rng() % std::size(spoilers)];
        auto bad = decode(body_with(spoiled, s.element));
        ASSERT_FALSE(bad.has_value()) << s.element << " at " << spoiled;
        EXPECT_EQ(bad.error().kind, s.kind);
        const std::string prefix = "ops[0].payload[" + std::to_string(spoiled) + "]: " + s.message + " at line ";
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix. The line and column are left out because they change with the separator and
        // the random digits: with the third separator each element is on a line of its own.
        EXPECT_EQ(bad.error().description.rfind(prefix, 0), 0u) << bad.error().description;
      }
    }
  }
}

// Single-byte edits of a valid body: whatever the decoder accepts is valid
// JSON, and every grammar refusal is the first fault of the strict checker.
TEST(PushOpsRequestFromJson, EditedBodiesAgreeWithTheGrammarCheck) {
  // The base mixes object and array form, an escape, a string payload, an optional field and an
  // ignored nested value, so that a single edit can land in many different parts of the decoder.
  const std::string base =
      R"({"ops":[{"device_id":"d\u00e9","seq":12,"payload":[1,22,255]},["e",0,"hi"]],)"
      R"("checkpoints":[{"device_id":"c","timestamp":3,"payload":[],"device_seq":4}],"x":{"y":[true,null,-1.5e3]}})";
  // Mostly characters that mean something in JSON, including the letters of its literals, plus a
  // byte that is not valid UTF-8 and a control character. Such edits break or alter the structure
  // far more often than arbitrary letters would.
  const std::string alphabet = "{}[],:\"\\ 0129-.eEtrufalsn\xff\x01";
  std::mt19937 rng(11);
  int accepted = 0, data = 0, syntax = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string body = base;
    const std::size_t at = rng() % body.size();
    switch (rng() % 3) {
      case 0: body[at] = alphabet[rng() % alphabet.size()]; break;
      case 1: body.erase(at, 1); break;
      default: body.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
    }
    SCOPED_TRACE(body);
    // The checker looks at grammar alone and knows nothing of fields or types, which makes it an
    // independent reference for the decoder's verdict.
    const auto fault = json::find_syntax_fault(body);
    auto got = decode(body);
    if (got.has_value()) {
      ++accepted;
      // The message is read only when the assertion fails, which is just when a fault is present
      // to read it from.
      EXPECT_FALSE(fault.has_value()) << fault->message;
    } else if (got.error().kind == Kind::Syntax) {
      ++syntax;
      ASSERT_TRUE(fault.has_value()) << got.error().description;
      // Rebuilds the full text from the checker's offset, path and message, so agreement covers
      // the place of the fault as well as its description.
      EXPECT_EQ(got.error().description, json::rejection_text(body, fault->offset, fault->path, fault->message));
    } else {
      // Nothing is compared for data faults: the checker may find no fault, or one further on that
      // the decoder had no need to reach.
      ++data;
    }
  }
  // The edits reach all three outcomes.
  EXPECT_GT(accepted, 0);
  // Without these counts the test could pass while nearly all edits ended in the same outcome and
  // the other branches checked nothing.
  EXPECT_GT(data, 0);
  EXPECT_GT(syntax, 0);
}

// A value run straight into the next token: the parser stops at the pair,
// but the value's own fault comes first in reading order.
TEST(PushOpsRequestFromJson, DataFaultBeforeAGrammarFaultWins) {
  const struct {
    std::string body;
    // The column ends at the value, not at the token run into it: in the first row 256 fills
    // columns 22 to 24, so the report says 24 although the stray string starts at 25.
    const char* description;
  } cases[] = {
      {R"({"ops":[{"device_id":256"d1","seq":7,"payload":[1,2]}]})",
       "ops[0].device_id: invalid type: integer `256`, expected a string at line 1 column 24"},
      {R"({"ops":[{"device_id":"d1","seq":7,"payload":[null1,2]}]})",
       "ops[0].payload[0]: invalid type: null, expected u8 at line 1 column 49"},
      {R"({"ops":[["d",-3"x",[]]]})", "ops[0][1]: invalid value: integer `-3`, expected u64 at line 1 column 15"},
      {R"([25"x"6)", "[0]: invalid type: integer `25`, expected a sequence at line 1 column 3"},
      {R"(1"ops":[]})", "invalid type: integer `1`, expected struct PushOpsRequest at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decode(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Data);
    EXPECT_EQ(got.error().description, c.description);
  }
  // The since decoder must keep the same order of faults. The -1 ends in column 7, right before
  // the missing comma, and the message carries no path.
  auto since = parse_since_map(R"({"a":-1"b":2})");
  ASSERT_FALSE(since.has_value());
  EXPECT_EQ(since.error(), "invalid value: integer `-1`, expected u64 at line 1 column 7");
}

// Each round refuses two bodies and then accepts one, so from the second round on the refusals
// also follow a success. Leftovers in either direction would show as a wrong verdict or as extra
// ops.
TEST(PushOpsRequestFromJson, DecoderIsReusableAfterFailures) {
  // The per-thread parser must not keep state from a refused body.
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(decode(R"({"ops":[1 2]})").has_value());
    EXPECT_FALSE(decode("{\"ops\":\"\xff\"}").has_value());
    auto ok = decode(R"({"ops":[["d",1,[5]]]})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->ops, std::vector<RelayOp>{op("d", 1, {5})});
  }
}

// Unlike the fields of a push body, a device id may occur twice: {"d1":1,"d2":5,"d1":9} leaves d1
// at 9. Keys are compared after unescaping, and values reach up to the largest u64.
TEST(ParseSinceMap, ReadsDeviceSequenceMaps) {
  const struct {
    const char* why;
    std::string text;
    SeqMap expected;
  } cases[] = {
      {"empty object", "{}", {}},
      {"two devices", R"({"d1":41,"d2":0})", {{"d1", 41}, {"d2", 0}}},
      {"later duplicate wins", R"({"d1":1,"d2":5,"d1":9})", {{"d1", 9}, {"d2", 5}}},
      {"escaped key and whitespace", " { \"d\\u00e9\" : 18446744073709551615 } ", {{"d\xc3\xa9", UINT64_MAX}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = parse_since_map(c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

// The message names a position but not the key, so a bad value for d1 reads the same as one for
// any other device. In {"d1":-1} the value ends in column 8. The last row is text that looks like
// a query parameter and fails at its first character.
TEST(ParseSinceMap, RefusesWithPositionButNoPath) {
  const struct {
    const char* why;
    std::string text;
    const char* message;
  } cases[] = {
      {"empty value", "", "EOF while parsing a value at line 1 column 0"},
      {"negative value", R"({"d1":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {"string value", R"({"d1":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 9"},
      {"null value", R"({"d1":null})", "invalid type: null, expected u64 at line 1 column 10"},
      {"array", "[1]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"number", "5", "invalid type: integer `5`, expected a map at line 1 column 1"},
      {"unclosed", R"({"d1":1)", "EOF while parsing an object at line 1 column 7"},
      {"trailing characters", R"({"d1":1} x)", "trailing characters at line 1 column 10"},
      {"trailing comma", R"({"d1":1,})", "trailing comma at line 1 column 9"},
      {"not JSON", "d1=5", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = parse_since_map(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

// The expected values list since, checkpoint_since, checkpoints_only and wait_ms in that order,
// with {} standing for a parameter that was not given. This keeps absent apart from false, 0 and
// the empty string, which are values a client sent.
TEST(PullOpsQueryFromQuery, ReadsParameters) {
  const struct {
    const char* why;
    http::QueryPairs pairs;
    // The two since parameters are kept as raw text and not decoded at this stage. An empty since
    // is therefore accepted here, although parse_since_map refuses empty text, so a caller has to
    // expect an error from that later step.
    PullOpsQuery expected;
  } cases[] = {
      {"nothing", {}, {}},
      {"all four",
       {{"since", R"({"d1":41})"}, {"checkpoint_since", "{}"}, {"checkpoints_only", "true"}, {"wait_ms", "250"}},
       {R"({"d1":41})", "{}", true, 250}},
      {"false flag and zero wait", {{"checkpoints_only", "false"}, {"wait_ms", "0"}}, {{}, {}, false, 0}},
      {"empty since counts as present", {{"since", ""}}, {std::string(), {}, {}, {}}},
      {"unknown parameters ignored, even twice", {{"x", "1"}, {"x", "2"}, {"wait_ms", "7"}}, {{}, {}, {}, 7}},
      {"unknown parameters ignored, even when not UTF-8", {{"x", "\xff"}, {"\xfe", "1"}}, {}},
      {"largest wait", {{"wait_ms", "18446744073709551615"}}, {{}, {}, {}, UINT64_MAX}},
      {"plus sign accepted like the integer parser", {{"wait_ms", "+5"}}, {{}, {}, {}, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = PullOpsQuery::from_query(c.pairs);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

// Pairs are judged in order, and a repeated name is refused before its value is looked at: wait_ms
// given as 1 and then x is a duplicate, while x and then 1 is a bad digit. UTF-8 comes first of
// all, so invalid bytes in a later known parameter win over an earlier bad number. Unknown names
// are exempt from both rules, as the accepting test shows.
TEST(PullOpsQueryFromQuery, RefusesMalformedParameters) {
  const struct {
    const char* why;
    http::QueryPairs pairs;
    const char* message;
  } cases[] = {
      {"since twice", {{"since", "{}"}, {"since", "{}"}}, "duplicate field `since`"},
      {"checkpoint_since twice",
       {{"checkpoint_since", "{}"}, {"checkpoint_since", ""}},
       "duplicate field `checkpoint_since`"},
      {"wait twice, second malformed", {{"wait_ms", "1"}, {"wait_ms", "x"}}, "duplicate field `wait_ms`"},
      {"wait malformed before its repeat", {{"wait_ms", "x"}, {"wait_ms", "1"}}, "invalid digit found in string"},
      {"flag twice",
       {{"checkpoints_only", "true"}, {"checkpoints_only", "true"}},
       "duplicate field `checkpoints_only`"},
      {"flag in capitals", {{"checkpoints_only", "TRUE"}}, "provided string was not `true` or `false`"},
      {"flag as digit", {{"checkpoints_only", "1"}}, "provided string was not `true` or `false`"},
      {"empty flag", {{"checkpoints_only", ""}}, "provided string was not `true` or `false`"},
      {"negative wait", {{"wait_ms", "-1"}}, "invalid digit found in string"},
      {"fractional wait", {{"wait_ms", "1.5"}}, "invalid digit found in string"},
      {"wait with space", {{"wait_ms", " 5"}}, "invalid digit found in string"},
      {"bare plus", {{"wait_ms", "+"}}, "invalid digit found in string"},
      {"empty wait", {{"wait_ms", ""}}, "cannot parse integer from empty string"},
      {"wait above u64", {{"wait_ms", "18446744073709551616"}}, "number too large to fit in target type"},
      {"since not UTF-8", {{"since", "\xff"}}, "invalid UTF-8 in query parameter `since`"},
      {"not UTF-8 wins over an earlier fault",
       {{"wait_ms", "x"}, {"checkpoints_only", "\xc3"}},
       "invalid UTF-8 in query parameter `checkpoints_only`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = PullOpsQuery::from_query(c.pairs);
    ASSERT_FALSE(got.has_value());
    // These messages have no line or column, since the input is a list of pairs and not a text.
    // Only the duplicate and UTF-8 messages name the parameter; those for a bad flag or number do
    // not.
    EXPECT_EQ(got.error(), c.message);
  }
}

}  // namespace
}  // namespace tarnwick::relay
