#include "relay/base/token_hash.h"

#include "core/crypto/blake3_digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace tarnwick::relay {
namespace {

// The digest itself is tested with the published vectors beside it; this is
// its stored form.
TEST(Blake3Hex, IsTheDigestInLowerCaseHex) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const std::string input("\x00\xff token", 8);
  const core::Blake3Digest digest = core::blake3_digest(input);
  const std::string hex = blake3_hex(input);
  ASSERT_EQ(hex.size(), 2 * digest.size());
  for (std::size_t i = 0; i < digest.size(); ++i) {
    EXPECT_EQ(std::stoi(hex.substr(2 * i, 2), nullptr, 16), digest[i]) << i;
  }
}

TEST(Blake3Hex, IsLowerCaseHexAndCaseSensitiveInItsInput) {
  const auto lower = blake3_hex("token-abc");
  const auto upper = blake3_hex("TOKEN-ABC");
  ASSERT_EQ(lower.size(), 64u);
  for (const char c : lower) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << c;
  EXPECT_EQ(blake3_hex("token-abc"), lower);
  EXPECT_NE(lower, upper);
}

}  // namespace
}  // namespace tarnwick::relay
