#include "relay/server/malloc_arenas.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::relay {
namespace {

TEST(MallocArenaCap, IsSetUnlessTheEnvironmentChoseOne) {
  const struct {
    const char* why;
    const char* arena_max;
    const char* tunables;
    std::optional<int> want;
  } cases[] = {
      {"nothing chosen", nullptr, nullptr, MALLOC_ARENAS},
      {"other tunables", nullptr, "glibc.malloc.tcache_count=0", MALLOC_ARENAS},
      {"MALLOC_ARENA_MAX", "16", nullptr, std::nullopt},
      {"arena_max among the tunables", nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=16", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(malloc_arena_cap(c.arena_max, c.tunables), c.want);
  }
}

// The arenas malloc has made so far, from its own report.
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  int count = 0;
  for (auto at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) ++count;
  return count;
}

// Exit codes of the child below.
enum { CHILD_OK = 0, CHILD_TOO_MANY_ARENAS, CHILD_ALREADY_MANY, CHILD_NOT_SET };

int allocate_from_many_threads() {
  unsetenv("MALLOC_ARENA_MAX");  // read by glibc at start only; what matters is that we decide
  if (arena_count() >= MALLOC_ARENAS) return CHILD_ALREADY_MANY;
  if (bound_malloc_arenas() != MALLOC_ARENAS) return CHILD_NOT_SET;
  // Every thread allocates while all the others hold their blocks.
  constexpr int THREADS = 16;
  std::latch allocated(THREADS);
  std::latch done(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&] {
      // As a reader does: many small blocks, held for a while.
      std::vector<void*> blocks;
      for (int k = 0; k < 1000; ++k) blocks.push_back(std::malloc(1024));
      allocated.count_down();
      done.wait();
      for (void* block : blocks) std::free(block);
    });
  }
  allocated.wait();
  const int arenas = arena_count();
  done.count_down();
  for (auto& t : threads) t.join();
  return arenas <= MALLOC_ARENAS ? CHILD_OK : CHILD_TOO_MANY_ARENAS;
}

TEST(BoundMallocArenas, ManyThreadsShareTheCappedArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
#endif
  // In a child, so that the cap and its threads stay out of the other tests.
  if (!malloc_arena_cap(nullptr, std::getenv("GLIBC_TUNABLES"))) GTEST_SKIP() << "GLIBC_TUNABLES sets arena_max";
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) _exit(allocate_from_many_threads());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == CHILD_ALREADY_MANY) GTEST_SKIP() << "this process made its arenas before the test";
  EXPECT_EQ(WEXITSTATUS(status), CHILD_OK);
}

}  // namespace
}  // namespace tarnwick::relay
