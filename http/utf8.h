#pragma once

#include <string_view>

namespace tarnwick::http {

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_utf8(std::string_view text);

}  // namespace tarnwick::http
