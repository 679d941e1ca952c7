/*
 * Takes the smallest memory figure that the kernel and the control group files report, treating a
 * source that cannot be read as absent.
 */
#include "core/platform/machine_memory.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>

namespace tarnwick::core {
namespace {

// A control group's memory limit, if the file holds a number ("max" means none).
std::uint64_t cgroup_limit(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return 0;
  std::uint64_t limit = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  // The whole token must be a number: "max" and "12k" both give 0, which the caller skips.
  return ec == std::errc{} && end == text.data() + text.size() ? limit : 0;
}

// The process's own cgroup v2 folder ("0::/system.slice/x.service"), if any.
std::string own_cgroup() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

}  // namespace

std::uint64_t usable_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // Both factors are widened before the multiplication, so the product is 64-bit even where long
  // has 32 bits.
  std::uint64_t memory = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
  const std::string own = own_cgroup();
  for (const std::string& path : {"/sys/fs/cgroup" + own + "/memory.max", std::string("/sys/fs/cgroup/memory.max"),
                                  std::string("/sys/fs/cgroup/memory/memory.limit_in_bytes")}) {
    const std::uint64_t limit = cgroup_limit(path);
    // With 16 GiB of physical memory and a group limit of 2 GiB the result is 2 GiB. When sysconf
    // gave nothing, the first limit found stands in for it.
    if (limit > 0 && (memory == 0 || limit < memory)) memory = limit;
  }
  return memory;
}

}  // namespace tarnwick::core
