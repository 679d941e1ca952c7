#include "relay/admin/progress.h"

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

TEST(ProgressLine, RowsBytesRateAndTimeLeft) {
  struct Case {
    ProgressTotals done, expected;
    double seconds;
    const char* line;
  };
  const Case cases[] = {
      // Nothing done yet: no rate to tell.
      {{0, 0}, {1000, 1 << 20}, 0.0, "0/1000 rows, 0.0 MiB/1.0 MiB"},
      {{250, 1 << 19}, {1000, 1 << 20}, 2.0, "250/1000 rows, 0.5 MiB/1.0 MiB, 125 rows/s, 6 s left"},
      // Done (or past what was expected, as rows come in meanwhile): no time left shown.
      {{1000, 1 << 20}, {1000, 1 << 20}, 4.0, "1000/1000 rows, 1.0 MiB/1.0 MiB, 250 rows/s"},
      {{1200, 1 << 20}, {1000, 1 << 20}, 4.0, "1200/1000 rows, 1.0 MiB/1.0 MiB, 300 rows/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(progress_line(c.done, c.expected, c.seconds), c.line);
  }
}

TEST(Progress, CountsWhetherOrNotItDraws) {
  auto now = std::chrono::steady_clock::time_point{};
  Progress progress("verify", {10, 100}, false, [&now] { return now; });
  progress.add(4, 40);
  now += std::chrono::seconds(2);
  progress.add(1, 10);
  EXPECT_EQ(progress.done().rows, 5u);
  EXPECT_EQ(progress.done().bytes, 50u);
  EXPECT_DOUBLE_EQ(progress.seconds(), 2.0);
}

}  // namespace
}  // namespace tarnwick::relay
