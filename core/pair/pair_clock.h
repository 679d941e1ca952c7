// Time source of the pairing machine: unsigned milliseconds since the Unix
// epoch. The relay always installs system_now_ms; tests install a fake.
#pragma once

#include <cstdint>
#include <functional>

namespace tarnwick::core {

// Called with the machine's lock held, so it must not call back into the
// machine; it must be safe to call from any thread.
using PairClock = std::function<std::uint64_t()>;

// The wall clock as whole seconds * 1000 plus the sub-second part truncated to
// milliseconds; 0 when the clock reads earlier than 1970-01-01T00:00:00Z.
std::uint64_t system_now_ms();

}  // namespace tarnwick::core
