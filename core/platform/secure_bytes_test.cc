/*
 * Drives the secret buffer and its guard through their lifetimes and checks the evidence left
 * outside them: the registry, the kernel's flags for the pages, and the bytes as they stand just
 * before the free. The fixture installs an observer that copies what it sees into g_seen, since
 * that memory is gone once the buffer's scope closes; a test therefore ends the scope first and
 * reads g_seen afterwards. Running without lockable memory is tried in a child process, which
 * answers by exit code. The guard tests use static arrays, so they exercise the registry without a
 * buffer.
 */
#include "core/platform/secure_bytes.h"

#include "core/platform/memory_test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace tarnwick::core {
namespace {

using namespace testing;  // the sensitive-memory helpers

constexpr auto MAX_ADDR = std::numeric_limits<std::uintptr_t>::max();

// What the release observer saw, between the wipe and the free.
struct ReleaseSnapshot {
  int calls = 0;
  std::uintptr_t address = 0;
  std::vector<std::uint8_t> capacity;
  bool still_registered = false;
  std::string vm_flags;
};
ReleaseSnapshot g_seen;

// Records only; the tests judge the snapshot after the release has finished.
void observe_release(std::span<const std::uint8_t> capacity) {
  g_seen.calls++;
  g_seen.address = reinterpret_cast<std::uintptr_t>(capacity.data());
  g_seen.capacity.assign(capacity.begin(), capacity.end());
  // Looked up here, while the release is under way, because a lookup after the scope could not
  // tell whether the entry went before or after the free.
  g_seen.still_registered = address_registered(g_seen.address);
  g_seen.vm_flags = vm_flags_of(g_seen.address);
}

class ObservedRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_seen is shared by the whole program, so a count left by an earlier test would break the
    // checks for exactly one call.
    g_seen = {};
    detail::set_release_observer_for_testing(&observe_release);
  }
  void TearDown() override { detail::set_release_observer_for_testing(nullptr); }
};

// Start rounds down and end rounds up: 0x1ff0 + 0x20 = 0x2010 gives 0x1000 to 0x3000, 8192 bytes.
// MAX_ADDR is one less than a multiple of 4096, so MAX_ADDR - 4095 is a page start. The range
// ending exactly there is accepted, while an end of MAX_ADDR itself would round up to a value that
// does not fit.
TEST(PageAlignedRange, RoundsOutwardAndRefusesOverflow) {
  const struct {
    const char* why;
    std::uintptr_t address;
    std::size_t length;
    long page_size;
    std::optional<PageRange> want;
  } cases[] = {
      {"inside one page", 0x1010, 100, 4096, PageRange{0x1000, 4096}},
      {"already aligned", 0x2000, 4096, 4096, PageRange{0x2000, 4096}},
      {"crosses a boundary", 0x1ff0, 0x20, 4096, PageRange{0x1000, 8192}},
      {"page size not reported", 0x1000, 10, -1, std::nullopt},
      {"page size zero", 0x1000, 10, 0, std::nullopt},
      {"end overflows", MAX_ADDR - 4, 10, 4096, std::nullopt},
      {"rounded-up end overflows", MAX_ADDR - 100, 10, 4096, std::nullopt},
      {"aligned end just below the top", MAX_ADDR - 8191, 4096, 4096, PageRange{MAX_ADDR - 8191, 4096}},
      {"end at the top would round past it", MAX_ADDR - 4095, 4095, 4096, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(page_aligned_range(c.address, c.length, c.page_size), c.want);
  }
}

TEST(SecureBytes, HoldsTheBytesItWasGiven) {
  std::vector<std::uint8_t> bytes{1, 2, 3, 250};
  // Taken before the move; the same pointer afterwards shows that the allocation itself was handed
  // over.
  const auto* data = bytes.data();
  const auto buffer = SecureBytes::from_vec(std::move(bytes));
  ASSERT_EQ(buffer.size(), 4u);
  EXPECT_FALSE(buffer.empty());
  EXPECT_EQ(buffer.view().data(), data) << "from_vec must not copy the secret";
  EXPECT_TRUE(std::ranges::equal(buffer.view(), std::vector<std::uint8_t>{1, 2, 3, 250}));
}

TEST(SecureBytes, RegistersItsRangeUntilReleased) {
  std::vector<std::uint8_t> bytes(100, 0x5a);
  // Kept as an integer, so it can still be looked up after the memory is freed.
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
  {
    const auto buffer = SecureBytes::from_vec(std::move(bytes));
    EXPECT_TRUE(registered(address, 100));
    ASSERT_NE(buffer.guard(), nullptr);
    EXPECT_EQ(buffer.guard()->address(), address);
    EXPECT_EQ(buffer.guard()->length(), 100u);
  }
  EXPECT_FALSE(address_registered(address));
}

TEST(SecureBytes, EmptyVectorGetsNoGuardAndRegistersNothing) {
  // Comparing with an earlier snapshot, not with an empty list, tolerates entries that belong to
  // something else.
  const auto before = SENSITIVE_REGIONS.snapshot();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(64);  // a buffer exists, but holds no secret
  const auto buffer = SecureBytes::from_vec(std::move(bytes));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.guard(), nullptr);
  EXPECT_EQ(SENSITIVE_REGIONS.snapshot(), before);
}

TEST(SecureBytes, MoveKeepsTheRegistrationWithTheBuffer) {
  std::vector<std::uint8_t> bytes(40, 7);
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
  auto first = SecureBytes::from_vec(std::move(bytes));
  SecureBytes second(std::move(first));
  EXPECT_EQ(first.guard(), nullptr);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  EXPECT_TRUE(first.empty());         // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(registered(address, 40));
  EXPECT_EQ(second.view().data(), reinterpret_cast<const std::uint8_t*>(address));

  // Move-assign releases the old contents of the target at once.
  std::vector<std::uint8_t> other(24, 9);
  const auto other_address = reinterpret_cast<std::uintptr_t>(other.data());
  auto third = SecureBytes::from_vec(std::move(other));
  third = std::move(second);
  EXPECT_FALSE(address_registered(other_address));
  // One registration has now passed through first, second and third; a moved-from buffer that
  // still removed it would fail here.
  EXPECT_TRUE(registered(address, 40));
  EXPECT_EQ(third.size(), 40u);
}

TEST_F(ObservedRelease, WipesTheWholeCapacityBeforeFreeing) {
  // The spare capacity still holds 0xcd from an earlier, longer content.
  std::vector<std::uint8_t> bytes(256, 0xcd);
  // Shrinking does not reallocate, so bytes 100 to 255 keep their 0xcd beyond the vector's size.
  bytes.resize(100);
  std::fill(bytes.begin(), bytes.end(), 0xab);
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
  const auto capacity = bytes.capacity();
  ASSERT_GE(capacity, 256u);
  { const auto buffer = SecureBytes::from_vec(std::move(bytes)); }
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.address, address);
  // The snapshot must span the capacity, at least 256, and not the size of 100; a wipe of the size
  // alone would leave 156 bytes of 0xcd for the next check to find.
  ASSERT_EQ(g_seen.capacity.size(), capacity);
  EXPECT_TRUE(std::ranges::all_of(g_seen.capacity, [](std::uint8_t b) { return b == 0; }));
  EXPECT_FALSE(g_seen.still_registered) << "the entry must be gone before the memory is freed";
}

TEST_F(ObservedRelease, EmptyVectorWithCapacityIsWipedToo) {
  std::vector<std::uint8_t> bytes(64, 0xee);
  // clear() sets the size to 0 but keeps the allocation with its old bytes. Such a buffer has no
  // guard, so the wipe must not depend on having one.
  bytes.clear();
  { const auto buffer = SecureBytes::from_vec(std::move(bytes)); }
  ASSERT_EQ(g_seen.calls, 1);
  ASSERT_GE(g_seen.capacity.size(), 64u);
  EXPECT_TRUE(std::ranges::all_of(g_seen.capacity, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(ObservedRelease, ProtectsPagesWhileAliveAndUnprotectsBeforeFreeing) {
  // Large enough to get a mapping of its own from the allocator.
  constexpr std::size_t SIZE = 1 << 20;
  std::vector<std::uint8_t> bytes(SIZE, 0x11);
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
  bool was_locked = false;
  {
    const auto buffer = SecureBytes::from_vec(std::move(bytes));
    ASSERT_NE(buffer.guard(), nullptr);
    // Locking may be refused by the host's limit, so its result is only noted; exclusion from core
    // dumps is not subject to that limit and is required.
    was_locked = buffer.guard()->locked();
    ASSERT_TRUE(buffer.guard()->dump_excluded()) << "madvise(MADV_DONTDUMP) on heap memory should succeed";
    // In the kernel's VmFlags, "dd" marks memory left out of core dumps and "lo" marks locked
    // pages.
    const auto flags = vm_flags_of(address);
    ASSERT_FALSE(flags.empty());
    EXPECT_TRUE(has_flag(flags, "dd")) << flags;
    if (was_locked && !MLOCK_IS_FAKE) {
      EXPECT_TRUE(has_flag(flags, "lo")) << flags;
    }
  }
  ASSERT_EQ(g_seen.calls, 1);
  // An empty text would pass both negative checks below without proving anything.
  ASSERT_FALSE(g_seen.vm_flags.empty());
  EXPECT_FALSE(has_flag(g_seen.vm_flags, "dd")) << g_seen.vm_flags;
  EXPECT_FALSE(has_flag(g_seen.vm_flags, "lo")) << g_seen.vm_flags;
}

// Exit codes of the child below.
enum ChildResult { CHILD_OK = 0, CHILD_WRONG_BYTES, CHILD_LOCKED, CHILD_NOT_REGISTERED, CHILD_STILL_REGISTERED };

// Runs in the child, where only the exit code reaches the parent, so each failed check returns its
// own code instead of using a gtest assertion.
int use_without_memlock() {
  std::vector<std::uint8_t> bytes(100, 0x42);
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
  {
    const auto buffer = SecureBytes::from_vec(std::move(bytes));
    if (buffer.size() != 100 || !std::ranges::all_of(buffer.view(), [](std::uint8_t b) { return b == 0x42; }))
      return CHILD_WRONG_BYTES;
    // Covers a missing guard as well as a lock that succeeded: a refused lock must still leave a
    // guard that holds the registration.
    if (buffer.guard() == nullptr || buffer.guard()->locked()) return CHILD_LOCKED;
    if (!registered(address, 100)) return CHILD_NOT_REGISTERED;
  }
  if (address_registered(address)) return CHILD_STILL_REGISTERED;
  return CHILD_OK;
}

TEST(SecureBytes, WorksUnderAZeroLockedMemoryLimit) {
  const int status = testing::wait_status_without_memlock(use_without_memlock);
  // A child killed by a signal has no exit code to read, so this comes before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == testing::CANNOT_DENY_MLOCK) GTEST_SKIP() << "this host cannot refuse mlock";
  EXPECT_EQ(WEXITSTATUS(status), CHILD_OK);
}

TEST(SensitiveRegionGuard, RemovesEveryEntryWithItsAddress) {
  static const std::uint8_t region[8]{};
  const auto address = reinterpret_cast<std::uintptr_t>(&region[0]);
  {
    const auto guard = register_sensitive_region(region, 8);
    EXPECT_EQ(guard.address(), address);
    EXPECT_EQ(guard.length(), 8u);
    // Same address, other length: the first guard's release removes it too.
    const auto other = register_sensitive_region(region, 3);
    EXPECT_TRUE(registered(address, 8));
    EXPECT_TRUE(registered(address, 3));
  }
  // Locals are destroyed in reverse order: other goes first and takes both entries, then guard
  // finds none left.
  EXPECT_FALSE(address_registered(address));
}

TEST(SensitiveRegionGuard, MovedFromGuardUnregistersNothing) {
  static const std::uint8_t region[4]{};
  const auto address = reinterpret_cast<std::uintptr_t>(&region[0]);
  // Outlives the inner scope, so the moved-from guard is destroyed while the new owner is still
  // active.
  std::optional<SensitiveRegionGuard> holder;
  {
    auto guard = register_sensitive_region(region, 4);
    holder.emplace(std::move(guard));
  }  // the moved-from guard ends here
  EXPECT_TRUE(registered(address, 4));
  holder.reset();
  EXPECT_FALSE(address_registered(address));
}

}  // namespace
}  // namespace tarnwick::core
