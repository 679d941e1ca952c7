#include "relay/server/resource_limits.h"

#include "http/router.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

namespace tarnwick::relay {
namespace {

// A cgroup v2 limit ("max" or a byte count), when the process runs under one.
std::uint64_t cgroup_memory_limit() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  std::string path;
  while (std::getline(self, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty()) return UINT64_MAX;
  std::ifstream limit("/sys/fs/cgroup" + path + "/memory.max");
  std::string text;
  if (!(limit >> text)) return UINT64_MAX;
  std::uint64_t bytes = UINT64_MAX;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  return ec == std::errc{} && ptr == text.data() + text.size() ? bytes : UINT64_MAX;
}

}  // namespace

OpenFileLimit raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  OpenFileLimit result{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) result.now = raised.rlim_cur;
  }
  return result;
}

std::uint64_t usable_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  std::uint64_t physical = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
  if (physical == 0) physical = std::uint64_t{1} << 30;  // unknown: assume a small machine
  return std::min(physical, cgroup_memory_limit());
}

std::uint64_t default_memory_budget(std::uint64_t usable_memory) {
  const std::uint64_t largest_request = http::MAX_BODY_BYTES * (1 + http::JSON_PARSE_COST);
  return std::max(usable_memory / 4, std::min(usable_memory / 2, largest_request));
}

std::uint64_t default_http_connections(std::uint64_t open_files, bool p2p_enabled) {
  const std::uint64_t usable = open_files > 2 * RESERVED_FILES ? open_files - RESERVED_FILES : RESERVED_FILES;
  return p2p_enabled ? usable / 2 : usable;
}

}  // namespace tarnwick::relay
