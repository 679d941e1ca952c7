// Compact JSON output helpers shared by the response writers.
#pragma once

#include "http/hex.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::relay {

// Length of the leading part of `text` that a JSON string holds as it is:
// everything before the first quote, backslash or control character.
std::size_t json_plain_prefix(std::string_view text);

// Appends `text` as a JSON string: quotes, backslashes and control characters
// escaped; everything else (UTF-8 included) written as it is. `Out` is a
// std::string or any sink with append(const char*, std::size_t) and
// push_back(char); the result takes at most 2 + 6 * text.size() bytes.
template <class Out>
void append_json_string(Out& out, std::string_view text) {
  out.push_back('"');
  for (;;) {
    const std::size_t plain = json_plain_prefix(text);
    out.append(text.data(), plain);
    if (plain == text.size()) break;
    const auto c = static_cast<unsigned char>(text[plain]);
    text.remove_prefix(plain + 1);
    char escape[6] = {'\\', 'u', '0', '0', http::hex_char(c >> 4), http::hex_char(c)};
    std::size_t length = 2;
    switch (c) {
      case '"': escape[1] = '"'; break;
      case '\\': escape[1] = '\\'; break;
      case '\n': escape[1] = 'n'; break;
      case '\r': escape[1] = 'r'; break;
      case '\t': escape[1] = 't'; break;
      case '\b': escape[1] = 'b'; break;
      case '\f': escape[1] = 'f'; break;
      default: length = 6;
    }
    out.append(escape, length);
  }
  out.push_back('"');
}

}  // namespace tarnwick::relay
