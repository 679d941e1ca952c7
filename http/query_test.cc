/*
 * Checks query splitting, the UTF-8 check and percent-decoding, mostly through tables of inputs
 * and expected results. The UTF-8 cases pass through decode_query first, so they depend on its
 * decoding and pair order too.
 */
#include "http/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::http {
namespace {

TEST(DecodeQuery, SplitsAndPercentDecodesInOrder) {
  // The double "&&" yields no pair, while "flag" yields one with an empty value. %FF and %FE come
  // through as raw bytes, since decoding does not check UTF-8.
  auto pairs = decode_query("since=%7B%22d1%22%3A41%7D&a+b=c+d&&flag&x=%zz&y=%4&%FF=%FE");
  QueryPairs expected = {
      {"since", "{\"d1\":41}"}, {"a b", "c d"}, {"flag", ""}, {"x", "%zz"}, {"y", "%4"}, {"\xff", "\xfe"},
  };
  EXPECT_EQ(pairs, expected);
}

TEST(DecodeQuery, EmptyQueryHasNoPairs) { EXPECT_TRUE(decode_query("").empty()); }

TEST(CheckUtf8, OnlyListedParametersMustBeUtf8) {
  const struct {
    const char* query;
    std::optional<std::string> error;
  } cases[] = {
      {"since=%C3%A9", std::nullopt},
      {"since=%FF", "invalid UTF-8 in query parameter `since`"},
      {"x=%FF&since=1", std::nullopt},  // not listed: ignored
      {"%FF=1&since=%E9", "invalid UTF-8 in query parameter `since`"},
      {"wait_ms=%FF&since=%FF", "invalid UTF-8 in query parameter `wait_ms`"},  // first in query order
      {"since%FF=%FF", std::nullopt},                                           // a name that is not listed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The list names since first, yet the row with two bad values expects wait_ms: the order of
    // the pairs decides, not that of the list.
    EXPECT_EQ(check_utf8(decode_query(c.query), {"since", "wait_ms"}), c.error);
  }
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
    // An escaped plus stays a plus in both modes; only a bare one depends on PlusSign, as the
    // "%2B+%2b" row shows.
    EXPECT_EQ(percent_decode(c.in, PlusSign::Literal), c.literal);
    EXPECT_EQ(percent_decode(c.in, PlusSign::Space), c.space);
  }
}

}  // namespace
}  // namespace tarnwick::http
