#include "relay/server/resource_limits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tarnwick::relay {
namespace {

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
  EXPECT_EQ(open_descriptors(), *before + 2);
  ::close(a);
  ::close(b);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace tarnwick::relay
