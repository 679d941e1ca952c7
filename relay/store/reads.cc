/*
 * Decides what a pull may carry: a per-device number test, also wrapped as a callback for the
 * reads, and a size test that ends a page of checkpoints.
 */
#include "relay/store/reads.h"

#include <limits>

namespace tarnwick::relay {

bool passes_since(const SeqMap& since, std::string_view device_id, std::uint64_t number) {
  const auto it = since.find(device_id);
  const std::uint64_t seen = it == since.end() ? 0 : it->second;
  return number > seen;
}

KeepTest keep_after(const SeqMap& since) {
  // Captures the map by reference, so the map must outlive the returned test.
  return [&since](std::string_view device_id, std::uint64_t number) { return passes_since(since, device_id, number); };
}

bool checkpoint_page_full(std::size_t taken, std::uint64_t taken_bytes, std::uint64_t next_len) {
  // Checking the room left first keeps a saturated byte count from wrapping round to a small sum.
  return taken >= checkpoint_page::MAX_ITEMS || (next_len > std::numeric_limits<std::uint64_t>::max() - taken_bytes ||
                                                 taken_bytes + next_len > checkpoint_page::MAX_BYTES);
}

}  // namespace tarnwick::relay
