// How much memory the process may use, for limits derived from the machine.
#pragma once

#include <cstdint>

namespace tarnwick::core {

// Physical memory, or the control group's memory limit when that is lower
// (a container sees the host's memory but may use only its group's); 0 when
// neither can be read.
std::uint64_t usable_memory_bytes();

}  // namespace tarnwick::core
