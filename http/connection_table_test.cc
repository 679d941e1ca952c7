/*
 * Walks one table through shutdown with two connections, one idle and one busy. Draining must
 * evict the first and only warn the second, and a slot must stay live until it is destroyed.
 */
#include "http/connection_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <variant>

namespace tarnwick::http {
namespace {

// Null stands for either refusal, so a test asserts the slot before using it.
std::unique_ptr<ConnectionTable::Slot> admit(ConnectionTable& table, const char* address) {
  auto admitted = table.admit(boost::asio::ip::make_address(address));
  if (!std::holds_alternative<std::unique_ptr<ConnectionTable::Slot>>(admitted)) return nullptr;
  return std::move(std::get<std::unique_ptr<ConnectionTable::Slot>>(admitted));
}

TEST(ConnectionTable, DrainEvictsTheIdleAndTellsTheBusyToClose) {
  auto table = std::make_shared<ConnectionTable>(ConnectionLimits{});
  // Declared before the slots, so the counters outlive the callbacks that refer to them.
  int idle_evicted = 0, busy_evicted = 0;
  auto idle = admit(*table, "10.0.0.1");
  auto busy = admit(*table, "10.0.0.2");
  ASSERT_TRUE(idle && busy);
  idle->set_evictor([&] { ++idle_evicted; });
  busy->set_evictor([&] { ++busy_evicted; });
  ASSERT_TRUE(idle->set_idle());
  EXPECT_FALSE(busy->draining());

  table->drain();
  EXPECT_EQ(idle_evicted, 1);
  EXPECT_EQ(busy_evicted, 0) << "a request in flight is let finish";
  EXPECT_TRUE(busy->draining());
  EXPECT_FALSE(busy->set_idle()) << "after its answer the connection closes instead of waiting";
  EXPECT_EQ(busy_evicted, 0);

  // Evicted slots no longer count as connections, but stay live until their
  // coroutine ends: that is what the shutdown waits for.
  EXPECT_EQ(table->size(), 1u);
  EXPECT_EQ(table->live(), 2u);
  // The evicted slot left size() at the drain; destroying it lowers live() alone.
  idle.reset();
  EXPECT_EQ(table->live(), 1u);
  busy.reset();
  EXPECT_EQ(table->live(), 0u);
  EXPECT_EQ(table->size(), 0u);
}

}  // namespace
}  // namespace tarnwick::http
