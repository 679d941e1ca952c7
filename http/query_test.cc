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

}  // namespace
}  // namespace tarnwick::http
