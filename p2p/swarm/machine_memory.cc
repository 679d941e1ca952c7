/*
 * Turns the platform's usable memory figure into a byte limit for stream buffers.
 */
#include "p2p/swarm/machine_memory.h"

#include "core/platform/machine_memory.h"

#include <algorithm>

namespace tarnwick::p2p {

std::size_t default_stream_buffer_budget() {
  constexpr std::uint64_t MIN = std::uint64_t{64} << 20;
  constexpr std::uint64_t MAX = std::uint64_t{1} << 30;
  const std::uint64_t memory = core::usable_memory_bytes();
  if (memory == 0) return static_cast<std::size_t>(MIN);
  // 4 GiB gives 512 MiB; 256 MiB gives 32, raised to 64.
  return static_cast<std::size_t>(std::clamp(memory / 8, MIN, MAX));
}

}  // namespace tarnwick::p2p
