/*
 * Checks that a key wrapper clears its bytes on destruction, on being moved from and on an
 * explicit wipe, by filling it with a known pattern and then scanning the memory for zeros.
 */
#include "core/platform/zeroizing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

namespace tarnwick::core {
namespace {

ZeroizingKey::Value pattern() {
  ZeroizingKey::Value v{};
  // For 32 bytes this gives 0xa0 to 0xbf: none is zero, so any byte left behind fails all_zero.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(0xa0 + i);
  return v;
}

// Also true when n is 0, as std::all_of is on an empty range.
bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(Zeroizing, ReadsAsZerosAfterRelease) {
  // Own the storage, so that it can be read after the wrapper's destructor ran.
  alignas(ZeroizingKey) std::uint8_t storage[sizeof(ZeroizingKey)];
  auto* key = new (storage) ZeroizingKey(pattern());
  ASSERT_EQ(key->value(), pattern());
  // Shows that the key bytes lie in storage itself; without this the check after destruction could
  // pass on memory that never held them.
  ASSERT_FALSE(all_zero(storage, sizeof(storage)));
  key->~ZeroizingKey();
  EXPECT_TRUE(all_zero(storage, sizeof(storage)));
}

TEST(Zeroizing, MoveLeavesOneLiveCopy) {
  ZeroizingKey source(pattern());
  ZeroizingKey target(std::move(source));
  EXPECT_EQ(target.value(), pattern());
  EXPECT_TRUE(all_zero(source.value().data(), 32));  // NOLINT(bugprone-use-after-move): wiped by design

  ZeroizingKey assigned;
  EXPECT_TRUE(all_zero(assigned.value().data(), 32));  // default is all zeros
  assigned = std::move(target);
  EXPECT_EQ(assigned.value(), pattern());
  EXPECT_TRUE(all_zero(target.value().data(), 32));  // NOLINT(bugprone-use-after-move)
}

TEST(Zeroizing, ExplicitWipe) {
  ZeroizingKey key(pattern());
  key.wipe();
  EXPECT_TRUE(all_zero(key.view().data(), key.size()));
}

}  // namespace
}  // namespace tarnwick::core
