// Hexadecimal digits, read and written.
#pragma once

namespace tarnwick::http {

// Value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowercase digit of the low four bits of `v`.
constexpr char hex_char(unsigned v) { return "0123456789abcdef"[v & 0xF]; }

}  // namespace tarnwick::http
