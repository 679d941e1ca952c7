/*
 * Compares the text that to_json builds with literal JSON, byte for byte, so key order, spacing
 * and escapes are all pinned. Small replies come first, then a full pull reply, then string
 * escaping through one field. A push body is parsed back and compared with the request it came
 * from. The last test ties the size bound to the length of the text and checks that writing into a
 * caller's buffer gives the same result.
 */
#include "relay/sync/records_writer.h"

#include "relay/sync/records_json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

namespace tarnwick::relay {
namespace {

TEST(RecordsWriter, SmallResponses) {
  EXPECT_EQ(to_json(PushOpsResponse{0}), R"({"accepted":0})");
  // The largest value has 20 digits, exactly the room the writer reserves for one number.
  EXPECT_EQ(to_json(PushOpsResponse{UINT64_MAX}), R"({"accepted":18446744073709551615})");
  EXPECT_EQ(to_json(RegisterResponse{true}), R"({"registered":true})");
  EXPECT_EQ(to_json(RegisterResponse{false}), R"({"registered":false})");
}

TEST(RecordsWriter, EmptyPullResponse) {
  EXPECT_EQ(to_json(PullOpsResponse{}),
            R"({"version_vector":{},"ops":[],"checkpoints":[],"checkpoints_has_more":false,)"
            R"("snapshots":[],"approvals":[],"audits":[]})");
}

TEST(RecordsWriter, PullResponseInTableOrder) {
  PullOpsResponse r;
  // Given out of order on purpose: the keys must come out as "", "d1", "d2", the empty id sorting
  // first.
  r.version_vector = {{"d2", 3}, {"d1", 10}, {"", 0}};
  r.ops = {{"d1", 6, {104, 105}}, {"d2", 1, {}}};
  // The last value, 4, is the device_seq, which is written after the payload.
  r.checkpoints = {{"d1", 5, {0, 255}, 4}};
  r.checkpoints_has_more = true;
  r.snapshots = {{"d1", 9, {10}}};
  r.approvals = {{"r1", 2, {99, 100}}};
  r.audits = {{"a1", 7, {1}}, {"a2", 8, {2}}};
  EXPECT_EQ(
      to_json(r),
      R"({"version_vector":{"":0,"d1":10,"d2":3},)"
      R"("ops":[{"device_id":"d1","seq":6,"payload":[104,105]},{"device_id":"d2","seq":1,"payload":[]}],)"
      R"("checkpoints":[{"device_id":"d1","timestamp":5,"payload":[0,255],"device_seq":4}],)"
      R"("checkpoints_has_more":true,)"
      R"("snapshots":[{"device_id":"d1","created_at":9,"payload":[10]}],)"
      R"("approvals":[{"request_id":"r1","updated_at":2,"payload":[99,100]}],)"
      R"("audits":[{"audit_id":"a1","timestamp":7,"payload":[1]},{"audit_id":"a2","timestamp":8,"payload":[2]}]})");
}

TEST(RecordsWriter, EscapesStrings) {
  const struct {
    const char* why;
    std::string id;
    // The expected JSON text, including its surrounding quotes.
    const char* written;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete and slash stay", "\x7f/", "\"\x7f/\""},
      {"non-ASCII raw", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PullOpsResponse r;
    // The audit id carries the string under test, so everything around it in the expected body is
    // fixed.
    r.audits = {{c.id, 1, {}}};
    const std::string expected =
        std::string(R"({"version_vector":{},"ops":[],"checkpoints":[],)") +
        R"("checkpoints_has_more":false,"snapshots":[],"approvals":[],"audits":[{"audit_id":)" + c.written +
        R"(,"timestamp":1,"payload":[]}]})";
    EXPECT_EQ(to_json(r), expected);
  }
}

TEST(RecordsWriter, EveryByteValueRoundTrips) {
  PushOpsRequest request;
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // One id mixes a quote, a backslash, a newline, a bare control character and a two-byte UTF-8
  // character, so the parser has to undo each kind of escape.
  std::string tricky_id = "x\"\\\n\x01\xc3\xa9";
  request.ops = {{tricky_id, 0, all}, {"", UINT64_MAX, {}}};
  request.checkpoints = {{"c", 1, all, 2}};
  request.snapshots = {{"s", 3, {7}}};
  request.approvals = {{"r", 4, {}}};
  request.audits = {{"a", 5, all}};
  const std::string body = to_json(request);
  // The three searches cover the steps from one digit to two and from two to three, and the
  // closing bracket that takes the place of the last comma.
  EXPECT_NE(body.find("[0,1,2,3,4,5,6,7,8,9,10,11,"), std::string::npos);
  EXPECT_NE(body.find(",99,100,101,"), std::string::npos);
  EXPECT_NE(body.find(",254,255]"), std::string::npos);
  // simdjson reads past the end of its input, so the body is copied into a padded buffer.
  simdjson::padded_string padded(body);
  auto back = PushOpsRequest::from_json(padded);
  ASSERT_TRUE(back.has_value()) << back.error().description;
  EXPECT_EQ(*back, request);
}

TEST(RecordsWriter, PayloadBytesAreCountedExactlyAndABufferGetsTheSameText) {
  // Payload lengths around the eight-byte steps of the count, values at
  // each change of width: the bound grows exactly as the text does.
  const std::uint8_t values[] = {0, 9, 10, 99, 100, 127, 128, 200, 255};
  // The baseline has the same record with no payload, so subtracting it leaves only what the
  // payload adds. For the payload {100} the bound grows by 4 and the text by 3.
  PullOpsResponse empty;
  empty.ops = {{"d", 1, {}}};
  const std::size_t empty_bound = json_size_bound(empty), empty_text = to_json(empty).size();
  // Lengths 1 and 7 use only the byte-by-byte tail of the count, 8, 16 and 1024 only its
  // eight-byte steps, and 9, 15 and 17 both.
  for (std::size_t length : {1, 7, 8, 9, 15, 16, 17, 1024}) {
    for (std::size_t start = 0; start < std::size(values); ++start) {
      PullOpsResponse reply;
      Bytes payload(length);
      // Steps of 5 through nine values visit all of them before repeating: from start 0 the
      // payload begins 0, 127, 9, 128. At length 1 each start tests one value alone.
      for (std::size_t i = 0; i < length; ++i) payload[i] = values[(start + i * 5) % std::size(values)];
      reply.ops = {{"d", 1, payload}};
      const std::string text = to_json(reply);
      // One more: the bound counts a comma after the last byte too.
      EXPECT_EQ(json_size_bound(reply) - empty_bound, text.size() - empty_text + 1) << length << " from " << start;

      http::TextBuffer buffer = http::TextBuffer::fresh(json_size_bound(reply));
      to_json(reply, buffer);
      EXPECT_EQ(buffer.view(), text);
    }
  }
}

}  // namespace
}  // namespace tarnwick::relay
