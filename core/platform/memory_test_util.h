// Helpers of the sensitive-memory tests: the registry, the kernel's view of
// a mapping (/proc/self/smaps), and child processes that may lock no memory
// or in which any memory-mapping system call is fatal.
#pragma once

#include "core/platform/sensitive_region.h"

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tarnwick::core::testing {

// AddressSanitizer and ThreadSanitizer replace mlock with a stub that
// reports success.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool MLOCK_IS_FAKE = true;
#else
inline constexpr bool MLOCK_IS_FAKE = false;
#endif

inline bool registered(std::uintptr_t address, std::size_t length) {
  const auto entries = SENSITIVE_REGIONS.snapshot();
  return std::ranges::find(entries, SensitiveRegion{address, length}) != entries.end();
}

inline bool address_registered(std::uintptr_t address) {
  const auto entries = SENSITIVE_REGIONS.snapshot();
  return std::ranges::any_of(entries, [&](const SensitiveRegion& r) { return r.address == address; });
}

// The VmFlags of the mapping that contains `address` (e.g. "rd wr mr mw me ac dd lo"),
// read from /proc/self/smaps; empty if no mapping contains it.
inline std::string vm_flags_of(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long start = 0, end = 0;
    char sep = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx%c", &start, &end, &sep) == 3 && sep == ' ') {
      inside = start <= address && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return {};
}

inline bool has_flag(const std::string& flags, const char* flag) {
  return flags.find(std::string(" ") + flag + " ") != std::string::npos;
}

// Exit status of a child whose host cannot take the right to lock memory
// (or under a sanitizer, whose mlock always succeeds).
inline constexpr int CANNOT_DENY_MLOCK = 11;

// Runs body() (returning an exit status) in a child process that may lock no
// memory (RLIMIT_MEMLOCK 0, CAP_IPC_LOCK dropped), so that neither reaches
// other tests; returns the child's wait status.
template <class Body>
int wait_status_without_memlock(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) == 0) {
      const auto bit = 1u << (CAP_IPC_LOCK % 32);
      data[CAP_IPC_LOCK / 32].effective &= ~bit;
      data[CAP_IPC_LOCK / 32].permitted &= ~bit;
      syscall(SYS_capset, &header, data);
    }
    const rlimit zero{0, 0};
    if (setrlimit(RLIMIT_MEMLOCK, &zero) != 0) _exit(CANNOT_DENY_MLOCK);
    // Make sure the host really refuses, or the test would prove nothing.
    std::vector<std::uint8_t> probe(4096);
    if (mlock(probe.data(), probe.size()) == 0) _exit(CANNOT_DENY_MLOCK);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// Makes the kernel end this process (SIGSYS) at its next mmap, munmap,
// mlock, mlock2, munlock or madvise. False where it cannot be installed.
inline bool forbid_memory_system_calls() {
#if defined(__x86_64__)
  constexpr std::uint32_t ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t ARCH = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  const int forbidden[] = {SYS_mmap, SYS_munmap, SYS_mlock, SYS_mlock2, SYS_munlock, SYS_madvise};
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const int nr : forbidden) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The exit status of a child that could not install the filter.
inline constexpr int NO_FILTER_HERE = 10;

// Runs body() (returning an exit status) in a child process under
// forbid_memory_system_calls, and returns the child's wait status. body
// should allocate little: an allocator may map memory when it runs short.
template <class Body>
int wait_status_without_memory_system_calls(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!forbid_memory_system_calls()) _exit(NO_FILTER_HERE);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

}  // namespace tarnwick::core::testing
