/*
 * Checks append_json_string through as_json, which collects the output in a std::string. The cases
 * cover single bytes at many offsets, runs of escaped bytes, empty text and a sink that already
 * holds text.
 */
#include "relay/base/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::relay {
namespace {

std::string as_json(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonWriter, EscapesEachSpecialByteWhereverItStands) {
  // Long strings are looked at in blocks: put each byte before, inside and
  // after the first blocks and in the short tail.
  const struct {
    std::string byte;
    const char* written;
  } cases[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},      {"\n", "\\n"}, {"\r", "\\r"},
      {"\t", "\\t"},       {"\b", "\\b"},       {"\f", "\\f"}, {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {" ", " "},    {"\x7f", "\x7f"},
      {"\x80", "\x80"},    {"\xff", "\xff"},    {"/", "/"},    {"\xc3\xa9", "\xc3\xa9"},
  };
  // Each case keeps 40 filler bytes around the tested one and moves it from offset 0 to 40, so it
  // also stands first and last. At offset 3 a newline has 3 bytes before it and 37 after.
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 40; ++at) {
      SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(c.byte[0])) << " at "
                                      << at);
      const std::string before(at, 'a');
      const std::string after(40 - at, 'z');
      EXPECT_EQ(as_json(before + c.byte + after), "\"" + before + c.written + after + "\"");
    }
  }
}

TEST(JsonWriter, EscapesRunsOfSpecialBytes) {
  std::string twenty_quotes;
  for (int i = 0; i < 20; ++i) twenty_quotes += "\\\"";
  EXPECT_EQ(as_json(""), "\"\"");
  EXPECT_EQ(as_json(std::string(20, '"')), "\"" + twenty_quotes + "\"");
  // Two escapes in a row leave an empty plain part between them, and the final backslash leaves an
  // empty rest.
  EXPECT_EQ(as_json("0123456789abcdef\x01\"0123456789abcdef\\"), "\"0123456789abcdef\\u0001\\\"0123456789abcdef\\\\\"");
}

TEST(JsonWriter, AppendsAfterWhatIsThere) {
  std::string out = "{\"k\":";
  append_json_string(out, "v\n");
  EXPECT_EQ(out, "{\"k\":\"v\\n\"");
}

}  // namespace
}  // namespace tarnwick::relay
