/*
 * Converts between bytes and unpadded base64url text through one alphabet and a reverse table
 * built from it at compile time. b64url_decoded_size makes all the checks and works out the
 * length. decode_b64url calls it first, so its own loop can take every symbol as valid.
 */
#include "relay/base/base64url.h"

#include <array>

namespace tarnwick::relay {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Real symbol values are 0 to 63, so this cannot clash with one.
constexpr std::uint8_t INVALID = 0xff;

constexpr std::array<std::uint8_t, 256> make_symbol_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(INVALID);
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(ALPHABET[i])] = i;
  return values;
}

constexpr auto SYMBOL_VALUES = make_symbol_values();

// The cast keeps bytes above 0x7f from becoming negative indexes where char is signed.
std::uint8_t value_of(char c) { return SYMBOL_VALUES[static_cast<unsigned char>(c)]; }

std::string fault(const char* what, std::size_t position) {
  return std::string(what) + " at " + std::to_string(position);
}

}  // namespace

boost::system::result<std::size_t, std::string> b64url_decoded_size(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t tail = n % 4;
  // One leftover symbol carries 6 bits, too few for a byte.
  if (tail == 1) return fault("invalid length", n - tail);
  for (std::size_t i = 0; i < n; ++i) {
    if (value_of(text[i]) == INVALID) return fault("invalid symbol", i);
  }
  // A tail of 2 symbols carries 8 bits (4 unused), a tail of 3 carries 16 (2 unused).
  if (tail != 0) {
    const std::uint8_t unused_mask = tail == 2 ? 0x0f : 0x03;
    if ((value_of(text[n - 1]) & unused_mask) != 0) return fault("non-zero trailing bits", n - 1);
  }
  // A tail of 2 adds one byte and a tail of 3 adds two: 7 symbols give 3 + 2 = 5.
  return n / 4 * 3 + (tail == 0 ? 0 : tail - 1);
}

boost::system::result<std::vector<std::uint8_t>, std::string> decode_b64url(std::string_view text) {
  const auto size = b64url_decoded_size(text);
  if (!size) return size.error();
  std::vector<std::uint8_t> out;
  out.reserve(*size);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    // For "Zg" the values 25 and 32 make 1632 in 12 bits; shifting out 4 leaves 102, which is "f".
    acc = (acc << 6) | value_of(c);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Dropping the bits already written keeps acc small, so it cannot overflow on long text.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string encode_b64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  // This is n * 4 / 3 rounded up: 1, 2 and 3 bytes need 2, 3 and 4 symbols.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Written as a sum because size() - 3 would wrap around for fewer than 3 bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The zeros shifted in become the unused low bits of the last symbol, which the decoder
    // requires to be zero.
    const std::uint32_t v = bytes[i] << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

}  // namespace tarnwick::relay
