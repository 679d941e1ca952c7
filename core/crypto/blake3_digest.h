// The unkeyed BLAKE3 hash (32-byte output) of a byte string: the stored form
// of bearer and pairing tokens, so that neither is ever kept in the clear.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::core {

inline constexpr std::size_t BLAKE3_DIGEST_BYTES = 32;
using Blake3Digest = std::array<std::uint8_t, BLAKE3_DIGEST_BYTES>;

// Thread-safe; the hasher's state (which holds the input's tail) is wiped
// before returning.
Blake3Digest blake3_digest(std::string_view bytes);

}  // namespace tarnwick::core
