#include "http/memory_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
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

// A large body's buffer goes back to the budget when dropped: the next
// body of its size class gets the same memory, wiped, and the budget counts
// it while idle, gives it up before refusing anyone, and keeps no small or
// oversized buffers.
TEST(MemoryBudget, DroppedTextBuffersAreKeptIdleChargedWipedAndGivenUpBeforeARefusal) {
  constexpr std::uint64_t LIMIT = 1ull << 30;  // the idle maximum applies, not a sixteenth of it
  MemoryBudget budget(LIMIT);
  const std::size_t capacity = MemoryBudget::text_capacity_for(3'600'000);
  EXPECT_GE(capacity, 3'600'000u);
  EXPECT_LE(capacity, 3'600'000u + 3'600'000u / 8);
  EXPECT_EQ(MemoryBudget::text_capacity_for(capacity), capacity) << "a class is its own class";
  EXPECT_EQ(MemoryBudget::text_capacity_for(1000), 1000u);

  const char* first = nullptr;
  {
    TextBuffer text = budget.take_text(capacity);
    ASSERT_EQ(text.capacity(), capacity);
    std::memset(text.data(), 'x', 4096);
    text.set_size(4096);
    first = text.data();
    EXPECT_EQ(budget.in_use(), 0u) << "the taker's lease covers a buffer in use";
  }
  EXPECT_EQ(budget.idle_text_bytes(), capacity);
  EXPECT_EQ(budget.in_use(), capacity);
  {
    TextBuffer again = budget.take_text(capacity);
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_TRUE(std::all_of(again.data(), again.data() + 4096, [](char c) { return c == 0; }));
    TextBuffer other_class = budget.take_text(MemoryBudget::text_capacity_for(capacity + 1));
    EXPECT_NE(other_class.data(), first);
  }
  EXPECT_EQ(budget.idle_text_bytes(), capacity + MemoryBudget::text_capacity_for(capacity + 1));

  // Idle buffers go before a lease that needs their bytes is refused.
  auto everything = budget.try_acquire(LIMIT);
  ASSERT_TRUE(everything);
  EXPECT_EQ(budget.idle_text_bytes(), 0u);
  EXPECT_EQ(budget.refusals(), 0u);
  // With the budget spent, a dropped buffer is freed rather than kept.
  budget.take_text(capacity).reset();
  EXPECT_EQ(budget.idle_text_bytes(), 0u);
  everything->release();

  // Small buffers come from the allocator's arenas; more than the idle
  // maximum is not kept.
  budget.take_text(MemoryBudget::POOLED_TEXT_MIN_BYTES - 1).reset();
  EXPECT_EQ(budget.idle_text_bytes(), 0u);
  std::vector<TextBuffer> many;
  for (std::uint64_t held = 0; held <= MemoryBudget::IDLE_TEXT_MAX_BYTES; held += capacity) {
    many.push_back(budget.take_text(capacity));
  }
  many.clear();
  EXPECT_LE(budget.idle_text_bytes(), MemoryBudget::IDLE_TEXT_MAX_BYTES);
  EXPECT_GT(budget.idle_text_bytes(), MemoryBudget::IDLE_TEXT_MAX_BYTES - capacity);
  EXPECT_EQ(budget.in_use(), budget.idle_text_bytes());

  // Buffers taken since the last look stay; then, untaken, they go.
  EXPECT_FALSE(budget.drop_idle_text_untaken());
  EXPECT_GT(budget.idle_text_bytes(), 0u);
  EXPECT_TRUE(budget.drop_idle_text_untaken());
  EXPECT_EQ(budget.idle_text_bytes(), 0u);
  EXPECT_FALSE(budget.drop_idle_text_untaken());
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace tarnwick::http
