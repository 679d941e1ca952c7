#include "core/crypto/constant_time.h"

#include <sodium/utils.h>

namespace tarnwick::core {

namespace {

bool equal_bytes(const void* a, const void* b, std::size_t n) {
  // sodium_memcmp reads all n bytes whatever they hold; 0 means equal.
  return n == 0 || sodium_memcmp(a, b, n) == 0;
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && equal_bytes(a.data(), b.data(), a.size());
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && equal_bytes(a.data(), b.data(), a.size());
}

}  // namespace tarnwick::core
