#include "core/platform/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::core {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `path` under the test's root (or "/").
fs::path under(const fs::path& root, const fs::path& path) { return root / path.relative_path(); }

// mountinfo writes a space in a path as "\040", and so on.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The process's cgroup v2 path ("0::/system.slice/x.service"), if any.
std::optional<std::string> own_cgroup(const fs::path& root) {
  std::ifstream in(under(root, "/proc/self/cgroup"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

struct Mount {
  std::string root;  // the part of the hierarchy the mount shows
  fs::path point;
};

// "36 25 0:30 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw": the
// optional fields before "-" vary in number.
std::optional<Mount> cgroup2_mount(const fs::path& root) {
  std::ifstream in(under(root, "/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(std::move(w));
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end() || *(dash + 1) != "cgroup2") continue;
    return Mount{unescape(fields[3]), unescape(fields[4])};
  }
  return std::nullopt;
}

std::optional<unsigned> read_cpu_max(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  return parse_cpu_max(text);
}

}  // namespace

std::optional<unsigned> parse_cpu_max(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = text.substr(0, space);
  const auto period = parse_number(text.substr(space + 1));
  if (!period || *period == 0 || quota_text == "max") return std::nullopt;
  const auto quota = parse_number(quota_text);
  if (!quota) return std::nullopt;
  const std::uint64_t cpus = std::max<std::uint64_t>(1, (*quota + *period - 1) / *period);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 20));
}

std::optional<unsigned> cgroup_cpu_quota(const fs::path& root) {
  const auto own = own_cgroup(root);
  if (!own) return std::nullopt;
  const Mount mount = cgroup2_mount(root).value_or(Mount{"/", "/sys/fs/cgroup"});
  // Inside a container the mount shows only the container's part of the
  // hierarchy, while /proc may still name the path from the top.
  std::string relative = *own;
  if (mount.root != "/" && relative.rfind(mount.root, 0) == 0 &&
      (relative.size() == mount.root.size() || relative[mount.root.size()] == '/')) {
    relative = relative.substr(mount.root.size());
  }
  // The own cgroup and each ancestor up to the mount: a quota on a slice
  // or a pod binds its children too.
  fs::path dir = under(root, mount.point);
  std::optional<unsigned> smallest = read_cpu_max(dir / "cpu.max");
  for (const auto& part : fs::path(relative).relative_path()) {
    if (part.empty() || part == "." || part == "..") continue;
    dir /= part;
    const auto quota = read_cpu_max(dir / "cpu.max");
    if (quota && (!smallest || *quota < *smallest)) smallest = quota;
  }
  return smallest;
}

unsigned affinity_cpus() {
  // A cpu_set_t holds 1024 CPUs; larger machines need a larger mask.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* mask = CPU_ALLOC(cpus);
    if (mask == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int got = sched_getaffinity(0, size, mask);
    const int count = got == 0 ? CPU_COUNT_S(size, mask) : 0;
    CPU_FREE(mask);
    if (got == 0) return static_cast<unsigned>(std::max(1, count));
    if (errno != EINVAL) return 1;
  }
  return 1;
}

unsigned usable_cpus() {
  const unsigned affinity = affinity_cpus();
  const auto quota = cgroup_cpu_quota();
  return std::max(1u, quota ? std::min(affinity, *quota) : affinity);
}

}  // namespace tarnwick::core
