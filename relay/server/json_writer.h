// Compact JSON output helpers shared by the response writers.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::relay {

// Appends `text` as a JSON string: quotes, backslashes and control characters
// escaped; everything else (UTF-8 included) written as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tarnwick::relay
