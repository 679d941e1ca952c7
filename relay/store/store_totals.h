// What a store holds, whoever wrote it (every instance sharing the store).
#pragma once

#include <cstdint>

namespace tarnwick::relay {

struct StoreTotals {
  std::uint64_t stored_bytes = 0;  // payload bytes, as the quota counts them
  std::uint64_t vaults = 0;        // registered vaults
};

}  // namespace tarnwick::relay
