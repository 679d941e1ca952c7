// Fresh 32-byte keys from the operating system's random source.
#pragma once

#include "core/platform/zeroizing.h"

namespace tarnwick::core {

// A new random key in a wrapper that wipes it on release; the caller copies it
// to where it must live. Never fails: if the random source fails the process
// aborts rather than produce a key without it. Thread-safe.
ZeroizingKey generate_random_key();

}  // namespace tarnwick::core
