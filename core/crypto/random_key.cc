/*
 * Makes libsodium ready, then fills a new self-wiping key in place with random bytes.
 */
#include "core/crypto/random_key.h"

#include "core/crypto/sodium_init.h"

#include <sodium/randombytes.h>

namespace tarnwick::core {

ZeroizingKey generate_random_key() {
  ensure_sodium();
  ZeroizingKey key;
  randombytes_buf(key.value().data(), key.size());
  return key;
}

}  // namespace tarnwick::core
