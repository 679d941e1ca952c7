/*
 * Checks the UTF-8 decoder on single sequences at the edges of what is well formed, and the
 * whole-text check on the same inputs and on mixed texts.
 */
#include "http/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::http {
namespace {

TEST(Utf8, SequenceLengthAtEachStart) {
  // The NUL row builds its string by length, as a literal would end at the NUL. The last row
  // splits its literal because the `a` would otherwise be read as another digit of the hex escape.
  const struct {
    const char* why;
    std::string text;
    std::size_t length;
  } cases[] = {
      {"ASCII", "a", 1},
      {"NUL", std::string(1, '\0'), 1},
      {"two bytes", "\xc3\xa9", 2},
      {"three bytes", "\xe2\x82\xac", 3},
      {"four bytes", "\xf0\x9f\x98\x80", 4},
      {"highest code point", "\xf4\x8f\xbf\xbf", 4},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"overlong two bytes", "\xc0\x80", 0},
      {"overlong three bytes", "\xe0\x80\x80", 0},
      {"overlong four bytes", "\xf0\x80\x80\x80", 0},
      {"surrogate", "\xed\xa0\x80", 0},
      {"last before surrogates", "\xed\x9f\xbf", 3},
      {"lone continuation byte", "\x80", 0},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", 0},
      {"cut short", "\xe2\x82", 0},
      {"continuation missing",
       "\xc3"
       "a",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(utf8_sequence_length(c.text, 0), c.length);
    // No row is empty, so a length of 0 never equals the size and a refused sequence must also
    // fail as a text.
    EXPECT_EQ(is_utf8(c.text), c.length == c.text.size());
  }
}

TEST(Utf8, WholeTexts) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("caf\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_utf8("caf\xc3"));
  EXPECT_FALSE(is_utf8("\xe2\x82\xac\xff"));
  EXPECT_EQ(utf8_sequence_length("a\xe2\x82\xac", 1), 3u);
  // The limit is what remains after the start: 3 bytes are wanted and 3 - 1 = 2 are left.
  EXPECT_EQ(utf8_sequence_length("a\xe2\x82", 1), 0u);
}

}  // namespace
}  // namespace tarnwick::http
