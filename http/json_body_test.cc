/*
 * Checks the content-type test against accepted and refused values, and the position count on text
 * with a line break and a two-byte character.
 */
#include "http/json_body.h"

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

TEST(JsonContentType, AcceptsJsonMediaTypesOnly) {
  const struct {
    const char* value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+json;x=y", true},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/", false},
      {"json", false},
      {"", false},
      {"application/json x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_json_content_type(c.value), c.json);
  }
}

TEST(JsonContentType, PositionCountsLinesAndCharacters) {
  // After the line break, two spaces, a quote, the two-byte character, a quote, a colon and a
  // space fill seven columns, so `x` is in column 8.
  std::string_view text = "{\n  \"\xc3\xa9\": x";
  auto pos = position_of(text, text.find('x'));
  EXPECT_EQ(pos.line, 2u);
  EXPECT_EQ(pos.column, 8u);
  EXPECT_EQ(position_of(text, 0).column, 1u);
}

}  // namespace
}  // namespace tarnwick::http
