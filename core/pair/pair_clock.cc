#include "core/pair/pair_clock.h"

#include <chrono>

namespace tarnwick::core {

std::uint64_t system_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // duration_cast truncates towards zero, which is the wanted rounding only
  // for times after the epoch; earlier ones are reported as 0.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace tarnwick::core
