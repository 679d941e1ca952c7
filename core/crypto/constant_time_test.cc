/*
 * Runs one table of string pairs through both overloads of constant_time_equal, checking text in
 * either argument order and the same bytes again as spans.
 */
#include "core/crypto/constant_time.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::core {
namespace {

TEST(ConstantTimeEqual, Table) {
  // Two separate strings, so the 64-digit row compares equal contents at different addresses. Both
  // must outlive the table, whose rows hold only views of them.
  const std::string hash(64, 'a'), same_hash(64, 'a');
  const struct {
    const char* why;
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"same text", "token-1", "token-1", true},
      {"both empty", "", "", true},
      {"differs in the first byte", "xoken-1", "token-1", false},
      {"differs in the last byte", "token-1", "token-2", false},
      {"letter case differs", "Token-1", "token-1", false},
      {"prefix", "token", "token-1", false},
      {"empty against non-empty", "", "t", false},
      {"embedded zero byte", std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {"64-digit hashes", hash, same_hash, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal);
    // Pointer and length come from the view, so the row with an embedded zero byte keeps its third
    // byte, the only one that differs.
    const std::span<const std::uint8_t> a(reinterpret_cast<const std::uint8_t*>(c.a.data()), c.a.size());
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(c.b.data()), c.b.size());
    EXPECT_EQ(constant_time_equal(a, b), c.equal);
  }
}

}  // namespace
}  // namespace tarnwick::core
