#include "core/crypto/blake3_digest.h"

#include <blake3.h>
#include <sodium/utils.h>

namespace tarnwick::core {

static_assert(BLAKE3_DIGEST_BYTES == BLAKE3_OUT_LEN);

Blake3Digest blake3_digest(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Blake3Digest digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  // The hasher's block buffer still holds the tail of the input (a token).
  sodium_memzero(&hasher, sizeof hasher);
  return digest;
}

}  // namespace tarnwick::core
