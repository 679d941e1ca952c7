#include "http/query.h"

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

TEST(DecodeQuery, SplitsAndPercentDecodesInOrder) {
  auto pairs = decode_query("since=%7B%22d1%22%3A41%7D&a+b=c+d&&flag&x=%zz&y=%4");
  ASSERT_TRUE(pairs.has_value());
  QueryPairs expected = {
      {"since", "{\"d1\":41}"}, {"a b", "c d"}, {"flag", ""}, {"x", "%zz"}, {"y", "%4"},
  };
  EXPECT_EQ(*pairs, expected);
}

TEST(DecodeQuery, EmptyQueryHasNoPairs) {
  auto pairs = decode_query("");
  ASSERT_TRUE(pairs.has_value());
  EXPECT_TRUE(pairs->empty());
}

TEST(DecodeQuery, RefusesBytesThatAreNotUtf8) {
  EXPECT_FALSE(decode_query("since=%FF").has_value());
  EXPECT_TRUE(decode_query("since=%C3%A9").has_value());
}

TEST(PercentDecode, PlusIsASpaceOnlyInQueryStrings) {
  const struct {
    const char* in;
    const char* literal;  // path segments
    const char* space;    // query strings
  } cases[] = {
      {"a+b", "a+b", "a b"},
      {"%2B+%2b", "+++", "+ +"},
      {"%7b%7D", "{}", "{}"},
      {"%zz%4", "%zz%4", "%zz%4"},
      {"%", "%", "%"},
      {"%41%", "A%", "A%"},
      {"%c3%a9", "\xc3\xa9", "\xc3\xa9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in, PlusSign::Literal), c.literal);
    EXPECT_EQ(percent_decode(c.in, PlusSign::Space), c.space);
  }
}

}  // namespace
}  // namespace tarnwick::http
