/*
 * Turns UUID text into 16 bytes and back. Parsing first strips a URN prefix or a pair of braces,
 * remembering how much it cut from the front, then takes the simple or the hyphenated path
 * depending on whether a hyphen is left. Errors are worded against the text as it was given, so
 * both paths add the remembered offset to their own index.
 */
#include "http/uuid.h"

#include "http/hex.h"

#include <fmt/format.h>

namespace tarnwick::http {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::string_view kExpectedChars = "expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-]";

// Shows a character (or the UTF-8 sequence it starts) of the original text.
std::string char_at(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::string(text.substr(i, len));
}

// `index` counts bytes from 0 in the original text, while the message counts from 1: a bad first
// digit after `urn:uuid:` has index 9 and is reported at 10.
std::string invalid_char(std::string_view original, std::size_t index) {
  return fmt::format("invalid character: {}, found `{}` at {}", kExpectedChars, char_at(original, index), index + 1);
}

}  // namespace

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex_char(bytes[i] >> 4);
    out += hex_char(bytes[i]);
  }
  return out;
}

boost::system::result<Uuid, std::string> parse_uuid(std::string_view original) {
  std::string_view text = original;
  std::size_t offset = 0;  // index of text[0] within original
  if (text.size() >= kUrnPrefix.size()) {
    bool is_urn = true;
    for (std::size_t i = 0; i < kUrnPrefix.size(); ++i) {
      char c = text[i];
      // Folds case for the comparison only; `text` keeps its letters.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUrnPrefix[i]) is_urn = false;
    }
    if (is_urn) {
      text.remove_prefix(kUrnPrefix.size());
      offset = kUrnPrefix.size();
    }
  }
  // An offset of 0 means no URN prefix was cut, so braces after a prefix are not unwrapped and the
  // `{` fails later as an invalid character.
  if (offset == 0 && !text.empty() && text.front() == '{') {
    if (text.back() != '}') {
      return fmt::format("invalid character: expected `}}` at the end of a braced UUID, found `{}` at {}",
                         text.empty() ? std::string() : char_at(original, original.size() - 1), original.size());
    }
    // A lone `{` is its own last character and was refused above, so at least two characters are
    // here and the subtraction cannot wrap.
    text = text.substr(1, text.size() - 2);
    offset = 1;
  }

  Uuid uuid;
  if (text.find('-') == std::string_view::npos) {
    if (text.size() != 32) {
      // A bad character takes precedence over the wrong length: `zz` is reported for its `z` at 1,
      // `abc` for its length of 3.
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (hex_value(text[i]) < 0) return invalid_char(original, offset + i);
      }
      return fmt::format("invalid length: expected length 32 for simple format, found {}", text.size());
    }
    for (std::size_t i = 0; i < 16; ++i) {
      int hi = hex_value(text[2 * i]);
      int lo = hex_value(text[2 * i + 1]);
      if (hi < 0) return invalid_char(original, offset + 2 * i);
      if (lo < 0) return invalid_char(original, offset + 2 * i + 1);
      uuid.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return uuid;
  }

  // Hyphenated: five groups of 8-4-4-4-12 digits.
  static constexpr std::size_t group_len[5] = {8, 4, 4, 4, 12};
  std::size_t group = 0, in_group = 0, byte = 0;
  // The high digit waiting for its partner, or -1. All group lengths are even, so no pair
  // straddles an accepted hyphen.
  int pending = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-') {
      // Must come before the length check, which would otherwise index past group_len at a hyphen
      // following the fifth group.
      if (group >= 4) return fmt::format("invalid group count: expected 5, found more");
      if (in_group != group_len[group]) {
        return fmt::format("invalid group length in group {}: expected {}, found {}", group, group_len[group],
                           in_group);
      }
      ++group;
      in_group = 0;
      continue;
    }
    int v = hex_value(c);
    if (v < 0) return invalid_char(original, offset + i);
    // This cap, with the exact length required at each hyphen, limits the digits to 32 and so
    // keeps `byte` within the 16 bytes.
    if (in_group == group_len[group]) {
      // Too many digits in this group; report once the group ends.
      std::size_t n = in_group;
      // `n` starts at the full group and `i` at the first surplus digit, so `67e550440-` counts 8
      // + 1 and reports 9 found in group 0. A bad character in the surplus is reported instead.
      while (i < text.size() && text[i] != '-') {
        if (hex_value(text[i]) < 0) return invalid_char(original, offset + i);
        ++n, ++i;
      }
      return fmt::format("invalid group length in group {}: expected {}, found {}", group, group_len[group], n);
    }
    ++in_group;
    if (pending < 0) {
      pending = v;
    } else {
      uuid.bytes[byte++] = static_cast<std::uint8_t>(pending << 4 | v);
      pending = -1;
    }
  }
  // No hyphen closes the last group, so the loop has not checked its end. Text stopping after
  // `9247` leaves group at 3, reported as 4 found.
  if (group != 4) return fmt::format("invalid group count: expected 5, found {}", group + 1);
  // Only a short group can get here; a long one has already returned from the loop.
  if (in_group != group_len[4]) {
    return fmt::format("invalid group length in group 4: expected 12, found {}", in_group);
  }
  return uuid;
}

}  // namespace tarnwick::http
