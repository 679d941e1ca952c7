/*
 * Turns the machine's limits into the server's defaults. Only raise_open_file_limit and
 * open_descriptors ask the system; the other functions compute from their arguments alone.
 */
#include "relay/server/resource_limits.h"

#include "http/router.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarnwick::relay {

OpenFileLimit raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  // Both start at the limit found, so a raise that fails reports it unchanged.
  OpenFileLimit result{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) result.now = raised.rlim_cur;
  }
  return result;
}

std::uint64_t default_memory_budget(std::uint64_t usable_memory) {
  if (usable_memory == 0) usable_memory = std::uint64_t{1} << 30;  // unknown: assume a small machine
  const std::uint64_t largest_request = http::MAX_BODY_BYTES * (1 + http::JSON_PARSE_COST);
  // With a largest request of 560 MiB (80 MiB, parse cost 6), 1 GiB of memory gives 512 MiB, 2 GiB
  // gives 560 and 4 GiB gives 1024.
  return std::max(usable_memory / 4, std::min(usable_memory / 2, largest_request));
}

std::uint64_t largest_body_need() { return http::MAX_BODY_BYTES * (2 + http::JSON_PARSE_COST); }

std::uint64_t default_body_share(std::uint64_t budget) { return std::max(budget / 4, largest_body_need()); }

std::optional<std::uint64_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  ::closedir(dir);
  return count - 1;  // the listing's own
}

DescriptorPlan plan_descriptors(std::uint64_t limit, std::uint64_t held, const DescriptorsToCome& to_come,
                                bool p2p_enabled) {
  DescriptorPlan plan{.limit = limit, .held = held, .to_come = to_come.total()};
  const std::uint64_t reserve = plan.held + plan.to_come;
  // Compared first because the unsigned difference would wrap round to a huge share.
  const std::uint64_t left = limit > reserve ? limit - reserve : 0;
  const std::uint64_t share = p2p_enabled ? left / 2 : left;
  // Tested before the floor below is applied, which would hide the shortage.
  plan.starved = share < MIN_CONNECTION_SHARE;
  plan.share = std::max(MIN_CONNECTION_SHARE, share);
  return plan;
}

}  // namespace tarnwick::relay
