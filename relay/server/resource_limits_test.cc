/*
 * Checks the limits' arithmetic with worked figures, and the descriptor count against files really
 * opened. One test also runs the default share through a real body ledger, to show that the
 * formula covers what a largest body claims step by step.
 */
#include "relay/server/resource_limits.h"

#include "http/body_ledger.h"
#include "http/router.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tarnwick::relay {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// The last two budgets have quarters of 256 and 16 MiB, so the floor decides; at 64 MiB the share
// is even larger than the whole budget.
TEST(DefaultBodyShare, AQuarterOfTheBudgetButAlwaysOneLargestBody) {
  EXPECT_EQ(largest_body_need(), 640 * MIB);
  EXPECT_EQ(default_body_share(6024 * MIB), 1506 * MIB);
  EXPECT_EQ(default_body_share(1024 * MIB), 640 * MIB);
  EXPECT_EQ(default_body_share(64 * MIB), 640 * MIB);
}

TEST(DefaultBodyShare, OneAddressReadsALargestBodyWhenTheBudgetHasRoom) {
  // A largest body without a declared length: its buffer doubles from 16 KiB
  // past 80 MiB, then its parsing is charged.
  const std::uint64_t budget = 4096 * MIB;
  auto memory = std::make_shared<http::MemoryBudget>(budget);
  // A quarter of 1024 MiB is below the floor, so the address gets exactly 640 MiB, while the
  // shared budget of 4096 leaves room.
  http::BodyLedger ledger(memory, {.per_address = default_body_share(budget / 4)});
  auto claim = ledger.claim(boost::asio::ip::make_address("192.0.2.1"));
  std::uint64_t capacity = 16 * 1024;
  ASSERT_TRUE(claim.grow(capacity));
  // Each step claims as much again as is held, so the total equals the new capacity: it ends at
  // 128 MiB, the first doubling past 80.
  while (capacity < http::MAX_BODY_BYTES) {
    ASSERT_TRUE(claim.grow(capacity));
    capacity *= 2;
  }
  // Parsing adds 480 MiB to the 128 held: 608 in all, within the 640.
  EXPECT_TRUE(claim.grow(http::MAX_BODY_BYTES * http::JSON_PARSE_COST));
}

// The boundary is 90 + 56 + 32 = 178: 32 are left, 16 for each listener, which is not starved. At
// 176 the half is 15, so the share is lifted to 16 and starved is set.
TEST(DescriptorPlan, ConnectionsGetWhatIsLeftOfTheLimit) {
  const DescriptorsToCome to_come{.store = 18, .redis = 4, .metrics = 16};  // 2 signals, 16 in passing
  ASSERT_EQ(to_come.total(), 56u);
  const struct {
    const char* why;
    std::uint64_t limit;
    std::uint64_t held;
    bool p2p;
    std::uint64_t share;
    bool starved;
  } cases[] = {
      {"HTTP alone", 1024, 90, false, 1024 - 90 - 56, false},
      {"halved with the p2p listener", 1024, 90, true, (1024 - 90 - 56) / 2, false},
      {"a large limit", 1048576, 300, true, (1048576 - 300 - 56) / 2, false},
      // What the relay holds grows with its threads; the shares shrink.
      {"more held", 1024, 400, true, (1024 - 400 - 56) / 2, false},
      {"just enough", 90 + 56 + 2 * MIN_CONNECTION_SHARE, 90, true, MIN_CONNECTION_SHARE, false},
      // Too small a limit still lets a few connections in (the spare
      // descriptors handle the rest), and says so.
      {"one short", 90 + 56 + 2 * MIN_CONNECTION_SHARE - 2, 90, true, MIN_CONNECTION_SHARE, true},
      {"less than what is held", 64, 90, false, MIN_CONNECTION_SHARE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const DescriptorPlan plan = plan_descriptors(c.limit, c.held, to_come, c.p2p);
    EXPECT_EQ(plan.limit, c.limit);
    EXPECT_EQ(plan.held, c.held);
    EXPECT_EQ(plan.to_come, to_come.total());
    EXPECT_EQ(plan.share, c.share);
    EXPECT_EQ(plan.starved, c.starved);
  }
}

TEST(DescriptorPlan, OpenDescriptorsCountsWhatIsOpen) {
  const auto before = open_descriptors();
  ASSERT_TRUE(before);
  EXPECT_GE(*before, 3u) << "standard streams at least";
  const int a = ::open("/dev/null", O_RDONLY);
  const int b = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Exactly two more: the descriptor used for the listing must not show up in either count.
  EXPECT_EQ(open_descriptors(), *before + 2);
  ::close(a);
  ::close(b);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace tarnwick::relay
