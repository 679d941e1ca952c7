#include "core/crypto/blake3_digest.h"

#include <blake3.h>
#include <sodium/utils.h>

namespace tarnwick::core {

static_assert(BLAKE3_DIGEST_BYTES == BLAKE3_OUT_LEN);

namespace {

// BLAKE3's C code detects the CPU's features on its first hash and keeps
// them in a plain global, which the first hashes of several threads would
// write and read at once. One hash under a static's guard writes it before
// any other hash reads it.
void detect_cpu_features_once() {
  static const bool detected = [] {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return true;
  }();
  (void)detected;
}

}  // namespace

Blake3Digest blake3_digest(std::string_view bytes) {
  detect_cpu_features_once();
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
