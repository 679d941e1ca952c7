#include "relay/base/token_hash.h"

#include "core/crypto/blake3_digest.h"
#include "http/hex.h"

#include <cstdint>

namespace tarnwick::relay {

std::string blake3_hex(std::string_view bytes) {
  const core::Blake3Digest digest = core::blake3_digest(bytes);
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t b : digest) {
    out += http::hex_char(b >> 4);
    out += http::hex_char(b);
  }
  return out;
}

}  // namespace tarnwick::relay
