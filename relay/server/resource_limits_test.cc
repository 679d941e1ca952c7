#include "relay/server/resource_limits.h"

#include "http/body_ledger.h"
#include "http/router.h"

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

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
  http::BodyLedger ledger(memory, {.per_address = default_body_share(budget / 4)});
  auto claim = ledger.claim(boost::asio::ip::make_address("192.0.2.1"));
  std::uint64_t capacity = 16 * 1024;
  ASSERT_TRUE(claim.grow(capacity));
  while (capacity < http::MAX_BODY_BYTES) {
    ASSERT_TRUE(claim.grow(capacity));
    capacity *= 2;
  }
  EXPECT_TRUE(claim.grow(http::MAX_BODY_BYTES * http::JSON_PARSE_COST));
}

}  // namespace
}  // namespace tarnwick::relay
