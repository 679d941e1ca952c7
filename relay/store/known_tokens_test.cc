/*
 * Checks that a lookup succeeds only for the exact vault and hash remembered, and that a full
 * table is emptied when a new vault arrives.
 */
#include "relay/store/known_tokens.h"

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

// Different values of `last` give different ids, which is all these tests need.
http::Uuid vault(std::uint8_t last) {
  http::Uuid id;
  id.bytes[15] = last;
  return id;
}

TEST(KnownTokens, OnlyTheHashAVaultWasSeenWithMatches) {
  KnownTokens tokens;
  EXPECT_FALSE(tokens.matches(vault(1), "ab12")) << "not seen yet";
  tokens.remember(vault(1), "ab12");
  const struct {
    const char* why;
    std::string_view hash;
    bool matches;
  } cases[] = {
      {"the hash it was seen with", "ab12", true},
      {"another hash", "ab13", false},
      {"a prefix of it", "ab1", false},
      {"the same in capitals", "AB12", false},
  };
  // The trace names the failing case, since all of them share one expectation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(tokens.matches(vault(1), c.hash), c.matches);
  }
  EXPECT_FALSE(tokens.matches(vault(2), "ab12")) << "another vault";
}

TEST(KnownTokens, AFullTableStartsOver) {
  KnownTokens tokens(2);
  tokens.remember(vault(1), "h1");
  tokens.remember(vault(2), "h2");
  tokens.remember(vault(1), "h1");  // already there: nothing is forgotten
  EXPECT_TRUE(tokens.matches(vault(2), "h2"));
  // Two vaults already fill the capacity of 2, so this third one clears both before it is stored.
  tokens.remember(vault(3), "h3");
  EXPECT_FALSE(tokens.matches(vault(1), "h1"));
  EXPECT_FALSE(tokens.matches(vault(2), "h2"));
  EXPECT_TRUE(tokens.matches(vault(3), "h3"));
}

}  // namespace
}  // namespace tarnwick::relay
