// The relay node's defaults derived from the machine (core/platform/machine_memory.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::p2p {

// The default relay-wide stream buffer budget: an eighth of usable memory,
// kept between 64 MiB and 1 GiB (64 MiB when memory is unknown). Legitimate
// traffic needs a few MiB (16 circuits with full windows both ways hold
// 8 MiB); the rest of the budget only decides how much abuse is absorbed
// before streams are refused, and an eighth leaves the rest of the machine to
// the HTTP side, the store and the kernel's socket buffers.
std::size_t default_stream_buffer_budget();

}  // namespace tarnwick::p2p
