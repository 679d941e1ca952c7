/*
 * Checks the arena from outside through its address, the registry snapshot and the kernel's
 * VmFlags, then the same promises through with_locked_bytes. Most tests follow one path: borrow,
 * fill with a non-zero pattern, let the loan end, then read the block back and expect zero. The
 * with_locked_bytes tests share the calling thread's arena, which outlives each call, so a test
 * can look at its block after the loan is over. Work that must run without the right to lock
 * memory goes to a child process, which reports through its exit status.
 */
#include "core/platform/locked_arena.h"

#include "core/platform/memory_test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace tarnwick::core {
namespace {

using namespace testing;  // the sensitive-memory helpers

// An integer rather than a pointer, so that an address can still be looked up in the registry
// after its block is unmapped.
std::uintptr_t address_of(std::span<const std::uint8_t> bytes) {
  return reinterpret_cast<std::uintptr_t>(bytes.data());
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

TEST(LockedArena, ProtectsAndRegistersItsBlockForItsWholeLife) {
  // Declared outside the inner scope because the last check needs the address after the arena is
  // destroyed.
  std::uintptr_t address = 0;
  {
    const LockedArena arena(32 * 1024);
    ASSERT_EQ(arena.capacity(), 32u * 1024);
    address = address_of(arena.block());
    EXPECT_TRUE(registered(address, 32 * 1024));
    ASSERT_TRUE(arena.dump_excluded()) << "madvise(MADV_DONTDUMP) on a private mapping should succeed";
    const auto flags = vm_flags_of(address);
    EXPECT_TRUE(has_flag(flags, "dd")) << flags;
    // Locking is best effort, so the kernel's "lo" flag is expected only when the arena reports
    // success and mlock is not a sanitizer's stub.
    if (arena.locked() && !MLOCK_IS_FAKE) {
      EXPECT_TRUE(has_flag(flags, "lo")) << flags;
    }
    EXPECT_TRUE(all_zero(arena.block()));
  }
  EXPECT_FALSE(address_registered(address));
}

TEST(LockedArena, WipesWhatALoanHeldWhenTheLoanEnds) {
  LockedArena arena(4096);
  // The shortest loan, a partial one and the full block. Each loan wipes only its own length, yet
  // the whole block is checked afterwards, so a stray write past the loan would show too.
  const std::size_t lengths[] = {1, 100, 4096};
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    {
      const auto loan = arena.borrow(length);
      ASSERT_TRUE(loan);
      ASSERT_EQ(loan->bytes().size(), length);
      EXPECT_EQ(loan->bytes().data(), arena.block().data()) << "the same block, every time";
      EXPECT_TRUE(all_zero(loan->bytes()));
      std::ranges::fill(loan->bytes(), 0xab);
    }
    EXPECT_TRUE(all_zero(arena.block()));
  }
}

TEST(LockedArena, NeverGrowsAndLendsOnceAtATime) {
  LockedArena arena(1024);
  EXPECT_FALSE(arena.borrow(1025)) << "longer than the block";
  {
    const auto loan = arena.borrow(1024);
    ASSERT_TRUE(loan);
    // One byte would fit, so the refusal can come only from the loan that is still out.
    EXPECT_FALSE(arena.borrow(1)) << "a loan is out";
  }
  EXPECT_TRUE(arena.borrow(1)) << "free again once the loan ended";
  EXPECT_EQ(arena.capacity(), 1024u);
  EXPECT_EQ(arena.block().size(), 1024u);
}

// With capacity 0 there is no mapping and the block pointer stays null. A loan of 0 bytes is still
// granted, since 0 does not exceed 0, and it occupies the arena like any other loan.
TEST(LockedArena, ZeroCapacityHoldsNothingAndRegistersNothing) {
  const auto before = SENSITIVE_REGIONS.snapshot();
  LockedArena arena(0);
  EXPECT_EQ(SENSITIVE_REGIONS.snapshot(), before);
  EXPECT_FALSE(arena.locked());
  const auto loan = arena.borrow(0);
  ASSERT_TRUE(loan);
  EXPECT_TRUE(loan->bytes().empty());
  EXPECT_FALSE(arena.borrow(0)) << "still one loan at a time";
}

TEST(WithLockedBytes, ReusesThisThreadsArenaAndRegistersNothingMore) {
  // This call may be the one that creates the thread's arena, so it must come before the snapshot;
  // otherwise the arena's own registration would look like one made per use.
  const auto arena_block = this_thread_locked_arena().block();
  ASSERT_EQ(arena_block.size(), THREAD_ARENA_BYTES);
  EXPECT_TRUE(registered(address_of(arena_block), THREAD_ARENA_BYTES));
  const auto before = SENSITIVE_REGIONS.snapshot();
  for (const std::size_t length : {std::size_t{1}, std::size_t{1024}, THREAD_ARENA_BYTES}) {
    SCOPED_TRACE(length);
    const auto seen = with_locked_bytes(length, [&](std::span<std::uint8_t> bytes) {
      EXPECT_EQ(bytes.size(), length);
      EXPECT_EQ(SENSITIVE_REGIONS.snapshot(), before) << "no registration per use";
      std::ranges::fill(bytes, 0x5c);
      return bytes.data();
    });
    // The returned pointer is only compared. It stays meaningful because the thread's arena is
    // still mapped after the call.
    EXPECT_EQ(seen, arena_block.data());
    EXPECT_TRUE(all_zero(arena_block));
  }
}

TEST(WithLockedBytes, ALongerSecretGetsAOneOffArenaOfItsOwn) {
  const auto arena_block = this_thread_locked_arena().block();
  // 65536 + 1 = 65537 bytes, the smallest length the thread's arena refuses.
  constexpr std::size_t LENGTH = THREAD_ARENA_BYTES + 1;
  std::uintptr_t address = 0;
  with_locked_bytes(LENGTH, [&](std::span<std::uint8_t> bytes) {
    address = address_of(bytes);
    EXPECT_EQ(bytes.size(), LENGTH);
    EXPECT_NE(bytes.data(), arena_block.data());
    EXPECT_TRUE(all_zero(bytes));
    // The registry entry has exactly the requested length, not one rounded up to whole pages.
    EXPECT_TRUE(registered(address, LENGTH));
    const auto flags = vm_flags_of(address);
    EXPECT_TRUE(has_flag(flags, "dd")) << flags;
    std::ranges::fill(bytes, 0x77);
    return 0;
  });
  EXPECT_FALSE(address_registered(address)) << "the one-off arena is gone with its registration";
  EXPECT_EQ(this_thread_locked_arena().capacity(), THREAD_ARENA_BYTES) << "the thread's arena never grows";
}

TEST(WithLockedBytes, ANestedCallGetsMemoryOfItsOwn) {
  with_locked_bytes(16, [](std::span<std::uint8_t> outer) {
    std::ranges::fill(outer, 0x11);
    // 16 bytes would fit in the thread's arena, but the outer loan holds it, so this call falls
    // through to a one-off arena.
    with_locked_bytes(16, [&](std::span<std::uint8_t> inner) {
      EXPECT_NE(inner.data(), outer.data());
      EXPECT_TRUE(all_zero(inner));
      return 0;
    });
    EXPECT_TRUE(std::ranges::all_of(outer, [](std::uint8_t b) { return b == 0x11; })) << "the outer bytes stay";
    return 0;
  });
  EXPECT_TRUE(all_zero(this_thread_locked_arena().block()));
}

// Unwinding destroys the loan inside with_locked_bytes, and its destructor does the wipe.
TEST(WithLockedBytes, WipesAlsoWhenTheCallThrows) {
  EXPECT_THROW(with_locked_bytes(64,
                                 [](std::span<std::uint8_t> bytes) -> int {
                                   std::ranges::fill(bytes, 0xee);
                                   throw std::runtime_error("fails midway");
                                 }),
               std::runtime_error);
  EXPECT_TRUE(all_zero(this_thread_locked_arena().block()));
  EXPECT_TRUE(with_locked_bytes(1, [](std::span<std::uint8_t>) { return true; })) << "and lends again";
}

TEST(WithLockedBytes, EachThreadHasItsOwnArenaReleasedWhenTheThreadEnds) {
  const auto mine = address_of(this_thread_locked_arena().block());
  std::uintptr_t theirs = 0;
  bool theirs_registered = false;
  std::thread([&] {
    theirs = with_locked_bytes(8, [](std::span<std::uint8_t> bytes) { return address_of(bytes); });
    // Checked inside the thread, while its arena still exists. A loan starts at the block's first
    // byte, so its address paired with the full arena size matches the registry entry.
    theirs_registered = registered(theirs, THREAD_ARENA_BYTES);
  }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_TRUE(theirs_registered);
  // Thread-local destructors have finished by the time join() returns, so the entry must be gone
  // here.
  EXPECT_FALSE(address_registered(theirs));
}

TEST(LockedArena, WorksUnderAZeroLockedMemoryLimit) {
  // The child's verdicts are 0, 1 and 2, distinct from CANNOT_DENY_MLOCK (11), so the parent can
  // tell a failure from a host where the test proves nothing.
  enum { CHILD_OK = 0, CHILD_LOCKED, CHILD_NOT_WIPED };
  const int status = testing::wait_status_without_memlock([] {
    LockedArena arena(4096);
    if (arena.locked()) return CHILD_LOCKED;
    {
      const auto loan = arena.borrow(100);
      if (!loan) return CHILD_NOT_WIPED;
      std::ranges::fill(loan->bytes(), 0x42);
    }
    return all_zero(arena.block()) ? CHILD_OK : CHILD_NOT_WIPED;
  });
  // Also fails when the helper returns -1 because the child could not be started or waited for.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == testing::CANNOT_DENY_MLOCK) GTEST_SKIP() << "this host cannot refuse mlock";
  EXPECT_EQ(WEXITSTATUS(status), CHILD_OK);
}

}  // namespace
}  // namespace tarnwick::core
