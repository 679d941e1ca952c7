#include "core/crypto/blake3_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tarnwick::core {
namespace {

std::string hex(const Blake3Digest& d) {
  std::string out;
  char buf[3];
  for (const std::uint8_t b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Published BLAKE3 test vectors: input byte i is i mod 251. The longer ones
// cross the 1024-byte chunk boundary and reach the SIMD paths.
TEST(Blake3Digest, OfficialTestVectors) {
  const struct {
    std::size_t length;
    const char* hash;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string input(c.length, '\0');
    for (std::size_t i = 0; i < c.length; ++i) input[i] = static_cast<char>(i % 251);
    EXPECT_EQ(hex(blake3_digest(input)), c.hash);
  }
}

}  // namespace
}  // namespace tarnwick::core
