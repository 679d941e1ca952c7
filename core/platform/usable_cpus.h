// How many CPUs the process may use, for pools sized from the machine: the
// CPUs in its affinity mask (taskset, a cpuset, systemd's CPUAffinity=), or
// its cgroup v2 CPU quota when that is smaller (a container's CPU limit).
// Never the CPUs merely online: on a 64-core host a process held to 2 that
// starts 64 threads only makes them wait for each other.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::core {

// The smaller of affinity_cpus() and cgroup_cpu_quota(), at least 1.
unsigned usable_cpus();

// CPUs in the calling thread's affinity mask; 1 when it cannot be read.
unsigned affinity_cpus();

// A cpu.max file's text, "<quota> <period>" in microseconds or "max <period>":
// the quota in whole CPUs, rounded up, at least 1. nullopt for "max" (no quota)
// and for text of any other form (read as no quota rather than guessed at).
std::optional<unsigned> parse_cpu_max(std::string_view text);

// The cgroup v2 CPU quota over this process: the smallest cpu.max of its own
// cgroup and of each ancestor up to the root its hierarchy is mounted at.
// Found through `root`/proc/self/cgroup (the "0::<path>" line) and
// `root`/proc/self/mountinfo (the cgroup2 mount; /sys/fs/cgroup when none is
// listed); `root` is "/" but for tests, which lay out a fake tree. nullopt:
// no quota, no cgroup v2, or nothing readable.
std::optional<unsigned> cgroup_cpu_quota(const std::filesystem::path& root = "/");

}  // namespace tarnwick::core
