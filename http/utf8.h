#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::http {

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_utf8(std::string_view text);

// Length (1 to 4) of the well-formed UTF-8 sequence starting at text[i], by
// the same rules; 0 when none starts there. `i` must be below text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

}  // namespace tarnwick::http
