/*
 * Runs sodium_init once per process and aborts when it fails.
 */
#include "core/crypto/sodium_init.h"

#include <sodium/core.h>

#include <cstdio>
#include <cstdlib>

namespace tarnwick::core {

void ensure_sodium() {
  static const bool ready = [] {
    // A return of 1 means already initialised, which is fine.
    if (sodium_init() < 0) {
      std::fputs("fatal: libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace tarnwick::core
