#include "p2p/swarm/machine_memory.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace tarnwick::p2p {

namespace {

// A control group's memory limit, if the file holds a number ("max" means none).
std::uint64_t cgroup_limit(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  try {
    return std::stoull(text);
  } catch (...) {
    return 0;  // out of range
  }
}

}  // namespace

std::uint64_t usable_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  std::uint64_t memory = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
  for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    const std::uint64_t limit = cgroup_limit(path);
    if (limit > 0 && (memory == 0 || limit < memory)) memory = limit;
  }
  return memory;
}

std::size_t default_stream_buffer_budget() {
  constexpr std::uint64_t MIN = std::uint64_t{64} << 20;
  constexpr std::uint64_t MAX = std::uint64_t{1} << 30;
  const std::uint64_t memory = usable_memory_bytes();
  if (memory == 0) return static_cast<std::size_t>(MIN);
  return static_cast<std::size_t>(std::clamp(memory / 8, MIN, MAX));
}

}  // namespace tarnwick::p2p
