// libsodium must be initialised once before its random source is used.
#pragma once

namespace tarnwick::core {

// Initialises libsodium on the first call (thread-safe, idempotent). Aborts the
// process if libsodium cannot start: without it there is no random source,
// and no key or nonce may be produced without one.
void ensure_sodium();

}  // namespace tarnwick::core
