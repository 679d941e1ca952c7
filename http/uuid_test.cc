/*
 * Parses one UUID in each accepted form and compares what it prints, then feeds in malformed texts
 * and compares the full error message. The wording, the positions and the precedence among faults
 * are therefore all fixed by these tests.
 */
#include "http/uuid.h"

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

// Lower case with hyphens, because that is what printing yields whichever form was read.
constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptsEveryTextFormInEitherCase) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    auto uuid = parse_uuid(form);
    // Ends the test on a refusal, before the value is dereferenced below, and shows the parser's
    // message.
    ASSERT_TRUE(uuid.has_value()) << uuid.error();
    EXPECT_EQ(uuid->to_string(), kCanonical);
  }
}

TEST(Uuid, RefusalsDescribeTheFault) {
  // Positions in the messages count from 1 and groups from 0. In the bad digit row, 8 digits, a
  // hyphen and `10` come before the `x`, which puts it at 12; in the unclosed brace row the `{`
  // and 36 characters make the last one 37.
  const struct {
    const char* why;
    const char* text;
    const char* description;
  } cases[] = {
      {"not hex", "zz",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at 1"},
      {"short simple", "abc", "invalid length: expected length 32 for simple format, found 3"},
      {"empty", "", "invalid length: expected length 32 for simple format, found 0"},
      {"too few groups", "67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"short last group", "67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 4: expected 12, found 11"},
      {"long first group", "67e550440-10b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 9"},
      {"bad digit in group", "67e55044-10x1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 12"},
      {"unclosed brace", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected `}` at the end of a braced UUID, found `8` at 37"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto uuid = parse_uuid(c.text);
    ASSERT_FALSE(uuid.has_value());
    // Compares the whole text, so any change to a message in the parser has to be made here too.
    EXPECT_EQ(uuid.error(), c.description);
  }
}

}  // namespace
}  // namespace tarnwick::http
