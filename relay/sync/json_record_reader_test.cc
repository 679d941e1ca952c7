/*
 * Feeds JSON text through the reader and checks both the values built and the exact wording and
 * place of each refusal. One path goes through decode_record, which learns the fields from the two
 * RecordShape specialisations; the other calls read_json with a callback that combines the map and
 * parsed-string readers. Faults from the first arrive as finished text with columns counted from
 * one, those from the second as a ReadFailure with byte offsets counted from zero.
 */
#include "relay/sync/json_record_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <map>

namespace tarnwick::relay {
namespace {

// A record with two optional trailing fields, inside a list.
struct Point {
  std::string name;
  std::uint64_t x = 0;
  // Stays false when a record leaves the field out, as ["c",3] does.
  bool flag = false;
  std::vector<std::uint8_t> data;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Shapes {
  std::vector<Point> points;
};

}  // namespace

namespace json {
// A name's position in `keys` is also its place in the array form and the index handed to
// read_field, so the switch must follow the same order.
template <>
struct RecordShape<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr std::array<std::string_view, 4> keys{"name", "x", "flag", "data"};
  // Covers name and x: arrays of two to four elements are accepted, while one or five are an
  // invalid length.
  static constexpr std::size_t required = 2;
  static Step read_field(RecordReader& r, Point& out, std::size_t i, RecordReader::Value& v) {
    switch (i) {
      case 0: return r.read_string(v, out.name);
      case 1: return r.read_u64(v, out.x);
      case 2: return r.read_bool(v, out.flag);
      // Index 3, as the reader passes only indexes below keys.size().
      default: return r.read_byte_array(v, out.data);
    }
  }
};
template <>
struct RecordShape<Shapes> {
  static constexpr std::string_view name = "Shapes";
  static constexpr std::array<std::string_view, 1> keys{"points"};
  static constexpr std::size_t required = 1;
  static Step read_field(RecordReader& r, Shapes& out, std::size_t, RecordReader::Value& v) {
    return r.read_list(v, out.points);
  }
};
}  // namespace json

namespace {

using Kind = http::JsonRejection::Kind;

boost::system::result<Shapes, http::JsonRejection> decode(std::string_view body) {
  // Copied because simdjson needs readable padding after the text; the decoded record owns its
  // strings and bytes, so it can outlive this copy.
  simdjson::padded_string padded(body);
  return json::decode_record<Shapes>(padded);
}

TEST(JsonRecordReader, ReadsBothFormsWithOptionalTrailingFields) {
  auto got = decode(R"({"z":{"q":[null]},"points":[{"x":1,"name":"a","u":2},["b",2,true,[1,255]],["c",3],)"
                    R"({"data":"hi","flag":false,"x":4,"name":"d"}]})");
  ASSERT_TRUE(got.has_value()) << got.error().description;
  const std::vector<Point> expected = {
      {"a", 1, false, {}}, {"b", 2, true, {1, 255}}, {"c", 3, false, {}}, {"d", 4, false, {'h', 'i'}}};
  EXPECT_EQ(got->points, expected);
}

TEST(JsonRecordReader, NamesTheFirstFaultWithItsPath) {
  // A missing field is placed on the object's closing bracket: byte 22 in the first body, hence
  // column 23. The 256 first makes the fast byte scan give up, then the element-by-element reading
  // finds it again and supplies the last [1] of the path.
  const struct {
    const char* body;
    Kind kind;
    const char* description;
  } cases[] = {
      {R"({"points":[{"name":"a"}]})", Kind::Data, "points[0]: missing field `x` at line 1 column 23"},
      {R"({"points":[{"name":"a","x":1,"name":"b"}]})", Kind::Data,
       "points[0]: duplicate field `name` at line 1 column 35"},
      {R"({"points":[["a"]]})", Kind::Data,
       "points[0]: invalid length 1, expected struct Point with 4 elements at line 1 column 16"},
      {R"({"points":[["a",1,true,[],0]]})", Kind::Data,
       "points[0]: invalid length 5, expected struct Point with 4 elements at line 1 column 28"},
      {R"({"points":[["a",1,"yes"]]})", Kind::Data,
       "points[0][2]: invalid type: string \"yes\", expected a boolean at line 1 column 23"},
      {R"({"points":[["a",1,true,[1,256]]]})", Kind::Data,
       "points[0][3][1]: invalid value: integer `256`, expected u8 at line 1 column 29"},
      {R"({"points":[{"name":"a","x":1,"skip":[1,}]})", Kind::Syntax,
       "points[0].skip[1]: expected value at line 1 column 40"},
      {R"({"points":7})", Kind::Data, "points: invalid type: integer `7`, expected a sequence at line 1 column 11"},
      {R"("points")", Kind::Data, "invalid type: string \"points\", expected struct Shapes at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decode(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().description, c.description);
  }
}

// A map of names to even numbers written as strings, read with the map and
// parsed-string readers.
std::optional<json::ReadFailure> read_evens(std::string_view text, std::map<std::string, int>& out) {
  simdjson::padded_string padded(text);
  // Writes go to `m`, not `out`, because after a grammar fault read_json may run this callback
  // again on a fresh map.
  return json::read_json(padded, out, [](json::RecordReader& r, std::map<std::string, int>& m) {
    return r.read_document(
        [&](json::RecordReader::Value& v) {
          return r.read_map(v, "a map of evens", [&](std::string_view key, json::RecordReader::Value& value) {
            return r.read_parsed_string(value, "an even string", [&](std::string_view s) -> std::optional<std::string> {
              if (s != "0" && s != "2" && s != "4") return "not even: " + std::string(s);
              // The check above leaves a single digit, so "4" gives 4.
              m[std::string(key)] = s[0] - '0';
              return std::nullopt;
            });
          });
        },
        [] { return std::string("a map of evens"); });
  });
}

TEST(JsonRecordReader, MapsAndParsedStrings) {
  std::map<std::string, int> evens;
  EXPECT_FALSE(read_evens(R"({"a":"2","b":"4"})", evens).has_value());
  EXPECT_EQ(evens, (std::map<std::string, int>{{"a", 2}, {"b", 4}}));

  // A refused string is reported at its closing quote (7 for "3"), a container at its opening
  // bracket (0), and another scalar at its last character (3 for true).
  const struct {
    const char* body;
    bool syntax;
    const char* path;
    const char* message;
    std::size_t offset;
  } cases[] = {
      {R"({"a":"3"})", false, "a", "not even: 3", 7},
      {R"({"a":2})", false, "a", "invalid type: integer `2`, expected an even string", 5},
      {R"([])", false, "", "invalid type: sequence, expected a map of evens", 0},
      {R"(true)", false, "", "invalid type: boolean `true`, expected a map of evens", 3},
      {R"({"a":"2",})", true, "", "trailing comma", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Fresh for each case, since a failed read can leave the members read before the fault.
    std::map<std::string, int> m;
    auto failure = read_evens(c.body, m);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->syntax, c.syntax);
    EXPECT_EQ(failure->path, c.path);
    EXPECT_EQ(failure->message, c.message);
    EXPECT_EQ(failure->offset, c.offset);
  }
}

}  // namespace
}  // namespace tarnwick::relay
