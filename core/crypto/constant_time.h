// Equality of secrets (tokens, token hashes, tags) whose running time does not
// depend on where the inputs first differ. Lengths are treated as public:
// inputs of different lengths compare unequal at once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick::core {

bool constant_time_equal(std::string_view a, std::string_view b);
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tarnwick::core
