// Helpers shared by the p2p unit tests (not part of the library).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "p2p/wire/base58.h"
#include "p2p/wire/cursor.h"

namespace tarnwick::p2p::testing {

// Hex literal to bytes; spaces are ignored so vectors can be grouped.
inline Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  auto out = hex_decode(compact);
  if (!out) throw std::invalid_argument("bad hex in test vector");
  return *out;
}

inline std::string to_hex(ByteView bytes) { return hex_encode(bytes); }

inline Bytes bytes_of(std::string_view text) {
  const auto v = as_bytes(text);
  return Bytes(v.begin(), v.end());
}

}  // namespace tarnwick::p2p::testing

// Fatal assertions for coroutine test bodies, where gtest's ASSERT_* (which
// expand to `return`) cannot be used.
#define P2P_CO_ASSERT_TRUE(cond)                   \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

#define P2P_CO_ASSERT_EQ(a, b) \
  do {                         \
    if (!((a) == (b))) {       \
      EXPECT_EQ(a, b);         \
      co_return;               \
    }                          \
  } while (0)
