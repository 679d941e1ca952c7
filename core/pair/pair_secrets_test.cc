/*
 * Draws ids and tokens and checks them by shape, by decoding and by the absence of repeats, since
 * random values cannot be compared with fixed ones. Comparison is checked with tables of near
 * misses, each derived from one stored token, so a failing row names the property that broke. The
 * token holder and the token hash are then tested on top of that comparison, and a last test
 * brackets the millisecond clock. The tests share no state and need no particular order.
 */
#include "core/pair/pair_secrets.h"

#include "core/pair/pair_clock.h"

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <chrono>
#include <set>
#include <string>

namespace tarnwick::core {
namespace {

TEST(PairSecrets, SessionIdsAreVersion4InLowerCaseHyphenatedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto id = random_uuid_v4();
    EXPECT_EQ(id.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_EQ(id.variant(), boost::uuids::uuid::variant_rfc_4122);
    const std::string text = boost::uuids::to_string(id);
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    // Byte 8 of the id starts at character 19. Masking with 0x3F and setting 0x80 leaves a high
    // digit from 8 to b: 0xFF becomes 0xBF, for example, and prints as 'b'.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(text[k], '-');
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(text[k]), std::string::npos) << text;
      }
    }
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(PairSecrets, TokensAre43Base64UrlCharsOf32RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string token = random_pair_token();
    ASSERT_EQ(token.size(), PAIR_TOKEN_CHARS);
    unsigned char raw[64];
    std::size_t raw_len = 0;
    // With no end pointer passed, the decoder fails unless it consumes the whole text, so success
    // also proves there are no stray characters. 43 characters carry 258 bits, two more than the
    // 32 bytes need.
    ASSERT_EQ(sodium_base642bin(raw, sizeof raw, token.data(), token.size(), nullptr, &raw_len, nullptr,
                                sodium_base64_VARIANT_URLSAFE_NO_PADDING),
              0)
        << token;
    EXPECT_EQ(raw_len, PAIR_TOKEN_BYTES);
    EXPECT_EQ(token.find_first_of("=+/ "), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(PairSecrets, TokensEqualOnlyForSameLengthAndBytes) {
  const std::string stored = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
  ASSERT_EQ(stored.size(), PAIR_TOKEN_CHARS);
  // "leading space" drops a character to stay at 43 and so reaches the byte comparison, while
  // "trailing space" makes 44 and stops at the length check.
  const struct {
    const char* why;
    std::string given;
    bool equal;
  } cases[] = {
      {"identical", stored, true},
      {"empty", "", false},
      {"one character short", stored.substr(0, 42), false},
      {"one character long", stored + "x", false},
      {"trailing space", stored + " ", false},
      {"leading space", " " + stored.substr(1), false},
      {"last character differs", stored.substr(0, 42) + "f", false},
      {"first character differs", "B" + stored.substr(1), false},
      {"letter case differs", "a" + stored.substr(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(tokens_equal(c.given, stored), c.equal);
  }
  // Two empty texts count as equal here, which is why PairToken::matches must turn away an unset
  // token before it calls this function.
  EXPECT_TRUE(tokens_equal("", ""));
}

TEST(PairSecrets, PairTokenHoldsOnlyFullLengthTokensAndWipesWhenMovedFrom) {
  const std::string text = random_pair_token();
  PairToken a(text);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a.view(), text);
  EXPECT_TRUE(a.matches(text));

  PairToken b(std::move(a));
  EXPECT_TRUE(b.matches(text));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_FALSE(a.matches(text));
  EXPECT_FALSE(a.matches(""));

  PairToken c;
  c = std::move(b);
  EXPECT_TRUE(c.matches(text));
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)

  // Dropping one character leaves 42, so the constructor stores nothing and the token refuses even
  // the text it was given.
  PairToken short_one(text.substr(1));
  EXPECT_TRUE(short_one.empty());
  EXPECT_FALSE(short_one.matches(""));
  EXPECT_FALSE(short_one.matches(text.substr(1)));
}

TEST(PairSecrets, TokenHashMatchesOnlyTheSameTokenText) {
  const std::string token = random_pair_token();
  const std::string other = random_pair_token();
  const auto stored = PairTokenHash::of(token);
  EXPECT_EQ(stored.bytes, blake3_digest(token));
  std::string flipped_case = token;
  // Digits, '-' and '_' pass through unchanged, so the length stays 43 and only letter case
  // differs from the token.
  for (char& ch : flipped_case) ch = static_cast<char>(std::islower(ch) ? std::toupper(ch) : std::tolower(ch));
  const struct {
    const char* why;
    std::string presented;
    bool matches;
  } cases[] = {
      {"the token", token, true},
      {"empty", "", false},
      {"one character short", token.substr(1), false},
      {"trailing space", token + " ", false},
      {"other letter case", flipped_case, false},
      {"another token", other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(stored.matches(PairTokenHash::of(c.presented)), c.matches);
  }
  // An unset hash (all zero) is no token's hash.
  EXPECT_FALSE(PairTokenHash{}.matches(PairTokenHash::of("")));
}

TEST(PairClock, SystemNowMsFollowsTheWallClock) {
  using namespace std::chrono;
  const auto ms = [] {
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  // The reading under test must fall between two taken around it, which relies on the wall clock
  // not being set back in between.
  const std::uint64_t before = ms();
  const std::uint64_t now = system_now_ms();
  const std::uint64_t after = ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1'600'000'000'000u);  // after September 2020
}

}  // namespace
}  // namespace tarnwick::core
