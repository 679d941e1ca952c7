/*
 * Converts bytes to and from base58, base32 and hex text. Base58 treats the input as one large
 * number and does long arithmetic over all digits so far, with leading zero bytes carried
 * separately as '1' characters. Base32 and hex map fixed groups of bits and run in a single pass.
 * The base58 and base32 decoders share compile-time reverse tables.
 */
#include "p2p/wire/base58.h"

#include <array>

namespace tarnwick::p2p {

namespace {

constexpr std::string_view B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view B32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view HEX = "0123456789abcdef";

// Has an entry for each unsigned char value, so a lookup needs no range check; -1 marks characters
// outside the alphabet. In B58_REV, '2' maps to 1.
constexpr std::array<int, 256> reverse_table(std::string_view alphabet) {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}

constexpr auto B58_REV = reverse_table(B58);
constexpr auto B32_REV = reverse_table(B32);

}  // namespace

// Each input byte multiplies the number so far by 256 and adds itself. For 0x61 = 97, the digits
// become 39 then 1, which read in reverse give "2g".
std::string base58btc_encode(ByteView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<std::uint8_t> digits;
  // One byte needs log 256 / log 58, about 1.37 digits, so 1.38 plus one avoids regrowth.
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      // carry stays at most 255 between digits: (57 * 256 + 255) / 58 is 255.
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(B58[*it]);
  return out;
}

// The inverse: multiply by 58, add the digit. "2g" gives 1, then 1 * 58 + 39 = 97 = 0x61. Empty
// text is refused, although the encoder returns it for empty input.
std::optional<Bytes> base58btc_decode(std::string_view text) {
  if (text.empty() || text.size() > MAX_TEXT_CHARS) return std::nullopt;
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Base-256 bytes, least significant first.
  std::vector<std::uint8_t> out;
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int v = B58_REV[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(v);
    for (auto& b : out) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      out.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes result(ones, 0);
  result.insert(result.end(), out.rbegin(), out.rend());
  return result;
}

std::string base32_lower_encode(ByteView bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Old bits simply shift out at the top; only the low `bits` bits still count.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(B32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Pads the last group with zeros on the right. "f" is 01100110: 01100 gives 'm', and the
  // remaining 110 becomes 11000, 'y'.
  if (bits > 0) out.push_back(B32[(buffer << (5 - bits)) & 31]);
  return out;
}

// Empty text decodes to empty bytes. "m" is refused because it leaves 5 bits over, "mz" because
// its 2 spare bits are 01.
std::optional<Bytes> base32_lower_decode(std::string_view text) {
  if (text.size() > MAX_TEXT_CHARS) return std::nullopt;
  Bytes out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = B32_REV[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // At most 7 bits wait from earlier characters, so with 5 new ones 12 bits are enough.
    buffer = ((buffer << 5) | static_cast<unsigned>(v)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Leftover bits must be padding zeros, and fewer than 5 of them.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 15]);
  }
  return out;
}

// Accepts both cases, while hex_encode writes lower case, so upper-case text does not come back
// unchanged. Unlike the other two decoders it sets no length limit.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace tarnwick::p2p
