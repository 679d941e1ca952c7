#include "http/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

namespace tarnwick::http {
namespace {

// The connections of every io thread lease from one budget at once: however
// their leases, growths and shrinks interleave, no more than the limit is
// ever held, every refusal is counted, and all of it comes back.
TEST(MemoryBudget, LeasesOfSeveralThreadsAtOnceNeverHoldMoreThanTheLimit) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 2000;
  constexpr std::uint64_t LIMIT = 10000;
  MemoryBudget budget(LIMIT);
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> most_held{0};
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < ROUNDS; ++i) {
        const std::uint64_t bytes = 1000 + 500 * ((t + i) % 8);
        auto lease = budget.try_acquire(bytes);
        if (!lease) {
          ++refused;
          continue;
        }
        // A body that turns out larger than announced, then a response
        // that keeps part of it.
        if (!lease->grow(bytes)) ++refused;
        const std::uint64_t held = budget.in_use();
        for (std::uint64_t seen = most_held.load(); held > seen && !most_held.compare_exchange_weak(seen, held);) {
        }
        lease->shrink_to(bytes / 2);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most_held.load(), LIMIT);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.refusals(), refused.load());
}

}  // namespace
}  // namespace tarnwick::http
