/*
 * Checks the encoder and the strict decoder against fixed vectors, round trips of growing length,
 * and a table of texts that must be refused. The last two tests also pass each text to
 * b64url_decoded_size, so that the size-only check and the full decode cannot drift apart. Faults
 * are compared as whole strings, which makes their wording and position part of the tested
 * behaviour.
 */
#include "relay/base/base64url.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarnwick::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// RFC 4648 §10 vectors, in the URL-safe alphabet and without padding.
TEST(Base64Url, RfcVectorsRoundTrip) {
  // Lengths 0 to 6 meet each tail size, none, 2 and 3 symbols, at least twice: alone and after a
  // full block.
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(encode_b64url(bytes_of(c.plain)), c.encoded);
    const auto decoded = decode_b64url(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(c.plain));
  }
}

TEST(Base64Url, UsesTheUrlSafeSymbols) {
  // In groups of six bits these bytes are 62, 63, 62, 63, the two values whose symbols differ from
  // the standard alphabet.
  const Bytes bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(encode_b64url(bytes), "-_-_");  // "+/+/" in the standard alphabet
  // The last group has only four bits, 1111, and is filled up to 111100, which is 60 or "8".
  EXPECT_EQ(encode_b64url(Bytes{0xfb, 0xff}), "-_8");
  const auto decoded = decode_b64url("-_8");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (Bytes{0xfb, 0xff}));
}

TEST(Base64Url, EveryByteValueAndLengthRoundTrips) {
  Bytes all;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Includes n = 256, the only prefix that holds every byte value.
  for (std::size_t n = 0; n <= all.size(); n += 1) {
    const Bytes part(all.begin(), all.begin() + n);
    const auto text = encode_b64url(part);
    // No padding is counted: 4 bytes give 18 / 3 = 6 symbols, not 8.
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
    const auto decoded = decode_b64url(text);
    ASSERT_TRUE(decoded.has_value()) << n << ": " << decoded.error();
    ASSERT_EQ(*decoded, part);
    const auto size = b64url_decoded_size(text);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, n) << "the size without decoding";
  }
}

// A text with several faults must report the one checked first. "Zm9v=" also has a bad symbol, but
// 5 % 4 is 1, so the length is refused, at 5 - 1 = 4.
TEST(Base64Url, RefusesWithDescriptionAndPosition) {
  const struct {
    const char* why;
    // A string_view with an explicit length keeps the NUL case at 4 characters; a plain C string
    // would end at "Zm" and fail for its trailing bits instead.
    std::string_view text;
    const char* fault;
  } cases[] = {
      {"lone final symbol", "Z", "invalid length at 0"},
      {"lone final symbol after a block", "Zm9vY", "invalid length at 4"},
      {"length is checked before symbols", "Zm9v=", "invalid length at 4"},
      {"length is checked before symbols, bad symbol first", "=AAAAAAAA", "invalid length at 8"},
      {"padding", "Zg==", "invalid symbol at 2"},
      {"single padding", "Zm8=", "invalid symbol at 3"},
      {"standard alphabet +", "ab+c", "invalid symbol at 2"},
      {"standard alphabet /", "abc/", "invalid symbol at 3"},
      {"first bad symbol counts", "a+/b", "invalid symbol at 1"},
      {"leading space", " Zg", "invalid symbol at 0"},
      {"inner space", "Zm 9v", "invalid length at 4"},
      {"inner space, valid length", "Zm 9vY", "invalid symbol at 2"},
      {"trailing newline", "Zg\n", "invalid symbol at 2"},
      {"non-ASCII byte", "Zg\xc3\xa9", "invalid symbol at 2"},
      {"NUL byte", std::string_view("Zm\0v", 4), "invalid symbol at 2"},
      // "h" is 100001: the four bits that a 2-symbol tail does not use are 0001.
      {"trailing bits of a 2-symbol tail", "Zh", "non-zero trailing bits at 1"},
      {"trailing bits after a block", "Zm9vZh", "non-zero trailing bits at 5"},
      // "9" is 111101: the two unused bits of a 3-symbol tail are 01.
      {"trailing bits of a 3-symbol tail", "Zm9", "non-zero trailing bits at 2"},
      {"bad symbol wins over trailing bits", "+h", "invalid symbol at 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto decoded = decode_b64url(c.text);
    // ASSERT leaves the test here, as error() describes a fault only when decoding failed.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.fault);
    const auto size = b64url_decoded_size(c.text);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error(), c.fault);
  }
}

}  // namespace
}  // namespace tarnwick::relay
