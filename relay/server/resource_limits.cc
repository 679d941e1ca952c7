#include "relay/server/resource_limits.h"

#include "http/router.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace tarnwick::relay {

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

std::uint64_t default_memory_budget(std::uint64_t usable_memory) {
  if (usable_memory == 0) usable_memory = std::uint64_t{1} << 30;  // unknown: assume a small machine
  const std::uint64_t largest_request = http::MAX_BODY_BYTES * (1 + http::JSON_PARSE_COST);
  return std::max(usable_memory / 4, std::min(usable_memory / 2, largest_request));
}

std::uint64_t largest_body_need() { return http::MAX_BODY_BYTES * (2 + http::JSON_PARSE_COST); }

std::uint64_t default_body_share(std::uint64_t budget) { return std::max(budget / 4, largest_body_need()); }

std::uint64_t connection_share(std::uint64_t open_files, bool p2p_enabled) {
  const std::uint64_t usable = open_files > 2 * RESERVED_FILES ? open_files - RESERVED_FILES : RESERVED_FILES;
  return p2p_enabled ? usable / 2 : usable;
}

}  // namespace tarnwick::relay
