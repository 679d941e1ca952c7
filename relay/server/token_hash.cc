/*
 * Hashes a byte string with BLAKE3 and returns the 32-byte digest as 64 hex characters, wiping the
 * hasher's state once the digest is out.
 */
#include "relay/server/token_hash.h"

#include "http/hex.h"

#include <blake3.h>
#include <sodium/utils.h>

#include <array>
#include <cstdint>

namespace tarnwick::relay {

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  // The hasher's block buffer still holds the tail of the token.
  sodium_memzero(&hasher, sizeof hasher);

  std::string out;
  out.reserve(digest.size() * 2);
  // High half first. For 0xa7 the calls get 0x0a, then the whole 0xa7, so the second relies on
  // hex_char() using only the low four bits.
  for (const std::uint8_t b : digest) {
    out += http::hex_char(b >> 4);
    out += http::hex_char(b);
  }
  return out;
}

}  // namespace tarnwick::relay
