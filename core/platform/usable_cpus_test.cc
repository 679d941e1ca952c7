/*
 * Checks the CPU count from its parts: the parser on plain texts, the quota search on a fake /proc
 * and /sys tree, and the affinity mask on the running machine. The fixture owns a temporary
 * directory that is passed as the root, so the quota cases do not depend on the host's own
 * cgroups. The last test does read the host, and so compares with its mask instead of fixed
 * numbers.
 */
#include "core/platform/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace tarnwick::core {
namespace {

namespace fs = std::filesystem;

TEST(UsableCpus, CpuMaxTexts) {
  // The quota is divided by the period and rounded up: (150000 + 99999) / 100000 = 2, and (1 +
  // 99999) / 100000 = 1. With a third word, everything after the first space is taken as the
  // period, and "100000 7" is no number.
  const struct {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2u},
      {"150000 100000", 2u},   // 1.5 CPUs: a second thread still gets half a CPU
      {"50000 100000\n", 1u},  // less than one CPU is still one thread
      {"1 100000", 1u},
      {"1600000 100000\n", 16u},
      {"max", std::nullopt},        // no period
      {"", std::nullopt},           // empty file
      {"100000 0", std::nullopt},   // a zero period divides nothing
      {"-1 100000", std::nullopt},  // cgroup v1's "no quota" spelling
      {"2e5 100000", std::nullopt},
      {"200000 100000 7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cpu_max(c.text), c.cpus);
  }
}

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cgroup-tree-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, and pattern holds the real
    // name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& path, const std::string& text) {
    // Joining an absolute path would discard root_ and write to the real /proc or /sys;
    // relative_path() drops the leading slash.
    const fs::path file = root_ / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  fs::path root_;
};

// The sysfs line comes first so that the search has to go by the type after the "-" and not take
// the first mount.
constexpr const char* MOUNTED_AT_SYS_FS_CGROUP =
    "25 30 0:23 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";

TEST_F(CgroupTree, QuotaOfTheOwnCgroupOrAnAncestor) {
  // The smallest quota from the mount point down to the own cgroup wins, and "max" or a missing
  // file counts as none: 4, 2 and max give 2. In the sub-tree case the mount's root /docker/abc is
  // cut from the own path, which leaves nothing to descend into, so only the cpu.max at the mount
  // point is read.
  const struct {
    const char* name;
    const char* cgroup;                        // /proc/self/cgroup
    const char* mountinfo;                     // /proc/self/mountinfo; null: none
    std::map<std::string, std::string> files;  // path -> content
    std::optional<unsigned> cpus;
  } cases[] = {
      {"the own cgroup's quota",
       "0::/system.slice/relay.service\n",
       MOUNTED_AT_SYS_FS_CGROUP,
       {{"/sys/fs/cgroup/system.slice/relay.service/cpu.max", "300000 100000\n"}},
       3u},
      {"no quota anywhere",
       "0::/system.slice/relay.service\n",
       MOUNTED_AT_SYS_FS_CGROUP,
       {{"/sys/fs/cgroup/system.slice/relay.service/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"a parent's smaller quota binds",
       "0::/kubepods/pod1/c1\n",
       MOUNTED_AT_SYS_FS_CGROUP,
       {{"/sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/kubepods/pod1/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/kubepods/cpu.max", "max 100000\n"}},
       2u},
      {"the own smaller quota binds under a parent's",
       "0::/a/b\n",
       MOUNTED_AT_SYS_FS_CGROUP,
       {{"/sys/fs/cgroup/a/b/cpu.max", "100000 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "800000 100000\n"}},
       1u},
      // A hybrid host: v1 controllers, and the v2 hierarchy elsewhere.
      {"cgroup2 mounted elsewhere",
       "4:memory:/x\n0::/user.slice\n",
       "40 30 0:30 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
       "41 30 0:31 / /sys/fs/cgroup/cpu rw shared:4 - cgroup cgroup rw,cpu\n",
       {{"/sys/fs/cgroup/unified/user.slice/cpu.max", "250000 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "100000 100000\n"}},  // not the v2 mount: ignored
       3u},
      // A container: the mount shows only its part of the hierarchy.
      {"mount of a sub-tree",
       "0::/docker/abc\n",
       "50 40 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2u},
      {"a cgroup namespace", "0::/\n", MOUNTED_AT_SYS_FS_CGROUP, {{"/sys/fs/cgroup/cpu.max", "700000 100000\n"}}, 7u},
      {"escaped mount point",
       "0::/s\n",
       "60 40 0:26 / /mnt/cg\\040v2 rw - cgroup2 none rw\n",
       {{"/mnt/cg v2/s/cpu.max", "500000 100000\n"}},
       5u},
      {"no mountinfo: the usual mount point", "0::/s\n", nullptr, {{"/sys/fs/cgroup/s/cpu.max", "200000 50000\n"}}, 4u},
      {"cgroup v1 only",
       "4:cpu:/s\n1:name=systemd:/s\n",
       MOUNTED_AT_SYS_FS_CGROUP,
       {{"/sys/fs/cgroup/s/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"no /proc/self/cgroup",
       nullptr,
       MOUNTED_AT_SYS_FS_CGROUP,
       {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"unreadable quota text",
       "0::/s\n",
       MOUNTED_AT_SYS_FS_CGROUP,
       {{"/sys/fs/cgroup/s/cpu.max", "lots\n"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each case clears the tree; a cpu.max left by the
    // case before could otherwise set the result.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // A null leaves the file absent, which is a different case from an empty one.
    if (c.cgroup) write("/proc/self/cgroup", c.cgroup);
    if (c.mountinfo) write("/proc/self/mountinfo", c.mountinfo);
    for (const auto& [path, text] : c.files) write(path, text);
    EXPECT_EQ(cgroup_cpu_quota(root_), c.cpus);
  }
}

TEST(UsableCpus, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&all));
  EXPECT_EQ(affinity_cpus(), allowed);
  EXPECT_GE(usable_cpus(), 1u);
  // Only an upper bound, because a cgroup quota on the host may push the result below the mask.
  EXPECT_LE(usable_cpus(), allowed);

  // A thread held to one CPU sees one, however many the machine has.
  unsigned seen_alone = 0;
  // The mask belongs to a thread, so narrowing it in a separate one leaves the test's own thread
  // as it was. join() also makes seen_alone ready to read.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the first CPU out of the allowed set, since CPU 0 may not be in it.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    // A refused call leaves seen_alone at 0, which usable_cpus() cannot return, so the check below
    // fails. With one CPU in the mask the result is 1 whatever the quota.
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen_alone = usable_cpus();
  }).join();
  EXPECT_EQ(seen_alone, 1u);
}

}  // namespace
}  // namespace tarnwick::core
