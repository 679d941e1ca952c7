// The stored form of a bearer token: the BLAKE3 hash (unkeyed, 32 bytes) of
// its bytes, as 64 lower-case hexadecimal digits. Tokens are never kept or
// logged; only this hash is.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::relay {

std::string blake3_hex(std::string_view bytes);

}  // namespace tarnwick::relay
