/*
 * Draws 16 keys and checks that none is all zero and that all differ.
 */
#include "core/crypto/random_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tarnwick::core {
namespace {

TEST(RandomKey, KeysAreFreshEachCall) {
  std::set<ZeroizingKey::Value> seen;
  for (int i = 0; i < 16; ++i) {
    const auto key = generate_random_key();
    EXPECT_FALSE(std::ranges::all_of(key.value(), [](std::uint8_t b) { return b == 0; }));
    seen.insert(key.value());
  }
  // The set drops duplicates, so a repeated key would leave fewer entries.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace tarnwick::core
