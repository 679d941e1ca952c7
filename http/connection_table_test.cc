#include "http/connection_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarnwick::http {
namespace {

const char* const A = "10.0.0.1";
const char* const B = "10.0.0.2";
const char* const C = "10.0.0.3";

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

// A proxy's connections: no limit for its address, each counted under the
// client its PROXY header names once known, with that client's limit.
TEST(ConnectionTable, AProxysConnectionsAreCountedUnderTheirClientsOnceRekeyed) {
  auto table = std::make_shared<ConnectionTable>(ConnectionLimits{.max_connections = 10, .max_per_address = 2});
  const auto proxy = boost::asio::ip::make_address("10.0.0.9");
  const auto client = boost::asio::ip::make_address("203.0.113.7");
  std::vector<std::unique_ptr<ConnectionTable::Slot>> slots;
  for (int i = 0; i < 4; ++i) {
    auto admitted = table->admit(proxy, ConnectionTable::Room::WithinLimits, ConnectionTable::AddressLimit::Exempt);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ConnectionTable::Slot>>(admitted)) << i;
    slots.push_back(std::move(std::get<0>(admitted)));
  }
  EXPECT_EQ(table->count(proxy), 4u) << "past the limit of 2: exempt";
  EXPECT_EQ(std::get<ConnectionTable::Refusal>(table->admit(proxy)), ConnectionTable::Refusal::AddressFull)
      << "the limit still applies to its direct connections";

  int evicted = 0;
  for (auto& slot : slots) slot->set_evictor([&] { ++evicted; });
  EXPECT_EQ(slots[0]->rekey(client), std::nullopt);
  EXPECT_EQ(slots[1]->rekey(client), std::nullopt);
  EXPECT_EQ(table->count(proxy), 2u);
  EXPECT_EQ(table->count(client), 2u);
  // The client at its limit with both busy: the third stays the proxy's.
  EXPECT_EQ(slots[2]->rekey(client), ConnectionTable::Refusal::AddressFull);
  EXPECT_EQ(table->count(proxy), 2u);
  EXPECT_EQ(table->count(client), 2u);
  // One idle: it gives way, as to a newcomer from that client.
  ASSERT_TRUE(slots[0]->set_idle());
  EXPECT_EQ(slots[2]->rekey(client), std::nullopt);
  EXPECT_EQ(evicted, 1);
  EXPECT_EQ(table->count(proxy), 1u);
  EXPECT_EQ(table->count(client), 2u);
  EXPECT_EQ(table->size(), 3u);
  EXPECT_EQ(slots[3]->rekey(proxy), std::nullopt) << "the address it has already";

  slots.clear();
  EXPECT_EQ(table->size(), 0u);
  EXPECT_EQ(table->live(), 0u);
  EXPECT_EQ(table->count(client), 0u);
  EXPECT_EQ(table->count(proxy), 0u);
}

// Out of descriptors, a newcomer gets in only in place of an idle
// connection, however much room the limits leave, so that one closes.
TEST(ConnectionTable, OutOfDescriptorsANewcomerTakesTheLongestIdlePlace) {
  using Refusal = ConnectionTable::Refusal;
  struct Held {
    const char* address;
    bool idle;
  };
  const struct {
    const char* why;
    ConnectionLimits limits;
    std::vector<Held> held;  // in the order admitted (and made idle)
    const char* newcomer;
    std::optional<std::size_t> evicted;  // index into held; none: refused
    std::optional<Refusal> refusal;
  } cases[] = {
      {"the longest idle of any address", {}, {{A, false}, {A, true}, {B, true}}, C, 1, {}},
      {"nothing idle: refused, nothing evicted", {}, {{A, false}, {B, false}}, C, {}, Refusal::OutOfDescriptors},
      {"an empty table has nothing to give", {}, {}, C, {}, Refusal::OutOfDescriptors},
      // One eviction frees the descriptor: the address's own is enough.
      {"its address at its limit: its own idle one",
       {.max_per_address = 2},
       {{B, true}, {A, true}, {A, false}},
       A,
       1,
       {}},
      {"its address at its limit with nothing idle of its own",
       {.max_per_address = 1},
       {{B, true}, {A, false}},
       A,
       {},
       Refusal::AddressFull},
      {"a full table with nothing idle", {.max_connections = 2}, {{A, false}, {B, false}}, C, {}, Refusal::TableFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto table = std::make_shared<ConnectionTable>(c.limits);
    std::vector<std::unique_ptr<ConnectionTable::Slot>> slots;
    std::vector<int> evictions(c.held.size(), 0);
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      slots.push_back(admit(*table, c.held[i].address));
      ASSERT_TRUE(slots.back());
      slots.back()->set_evictor([&evictions, i] { ++evictions[i]; });
      if (c.held[i].idle) ASSERT_TRUE(slots.back()->set_idle());
    }
    auto outcome = table->admit(boost::asio::ip::make_address(c.newcomer), ConnectionTable::Room::InPlaceOfIdle);
    for (std::size_t i = 0; i < c.held.size(); ++i) EXPECT_EQ(evictions[i], c.evicted == i ? 1 : 0) << i;
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
      EXPECT_EQ(std::get<Refusal>(outcome), *c.refusal);
      EXPECT_EQ(table->size(), c.held.size());
    } else {
      ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ConnectionTable::Slot>>(outcome));
      EXPECT_EQ(table->size(), c.held.size()) << "one in, one out";
    }
  }
}

TEST(ConnectionTable, EvictIdleTakesTheLongestIdleFirstAndNeverTheBusy) {
  auto table = std::make_shared<ConnectionTable>(ConnectionLimits{});
  std::vector<std::unique_ptr<ConnectionTable::Slot>> slots;
  std::vector<int> evicted(4, 0);
  for (int i = 0; i < 4; ++i) {
    slots.push_back(admit(*table, i % 2 ? A : B));
    ASSERT_TRUE(slots.back());
    slots.back()->set_evictor([&evicted, i] { ++evicted[i]; });
  }
  // Idle in the order 2, 0, 3; 1 stays busy.
  for (int i : {2, 0, 3}) ASSERT_TRUE(slots[i]->set_idle());
  EXPECT_EQ(table->evict_idle(2), 2u);
  EXPECT_EQ(evicted, (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(table->size(), 2u);
  EXPECT_EQ(table->evict_idle(5), 1u) << "only what is idle";
  EXPECT_EQ(evicted, (std::vector<int>{1, 0, 1, 1}));
  EXPECT_EQ(table->live(), 4u) << "evicted slots live until they are destroyed";
}

// ---- Evicted slots outliving their address's last counted connection.

// Slots as the server holds them, each knowing whether it was evicted, and
// what the table's counts must then be.
class Scene {
 public:
  explicit Scene(ConnectionLimits limits) : table_(std::make_shared<ConnectionTable>(limits)) {}

  ConnectionTable& table() { return *table_; }

  enum class State { Idle, Busy };
  // Admits a connection from `address`; false when it was refused.
  bool open(const char* address, State state) {
    auto slot = admit(*table_, address);
    if (!slot) return false;
    auto evicted = std::make_shared<bool>(false);
    slot->set_evictor([evicted] { *evicted = true; });
    if (state == State::Idle) {
      EXPECT_TRUE(slot->set_idle());
    }
    held_.push_back({address, std::move(slot), evicted});
    return true;
  }

  std::size_t slots() const { return held_.size(); }
  std::size_t evicted() const {
    return std::count_if(held_.begin(), held_.end(), [](const Held& h) { return *h.evicted; });
  }

  // Every count the table gives agrees with the slots still held.
  void expect_counts() {
    std::size_t live = 0, counted = 0, counted_a = 0, counted_b = 0;
    for (const Held& h : held_) {
      if (!h.slot) continue;
      ++live;
      if (*h.evicted) continue;
      ++counted;
      (h.address == A ? counted_a : counted_b) += 1;
    }
    EXPECT_EQ(table_->live(), live);
    EXPECT_EQ(table_->size(), counted);
    EXPECT_EQ(table_->count(boost::asio::ip::make_address(A)), counted_a);
    EXPECT_EQ(table_->count(boost::asio::ip::make_address(B)), counted_b);
  }

  // Destroys the slots one by one in the order `order` gives (indexes in
  // the order they were opened), checking the counts after each.
  void close_all(const std::vector<std::size_t>& order) {
    ASSERT_EQ(order.size(), held_.size());
    for (std::size_t i : order) {
      held_[i].slot.reset();
      expect_counts();
    }
    held_.clear();
  }

 private:
  struct Held {
    std::string address;
    std::unique_ptr<ConnectionTable::Slot> slot;
    std::shared_ptr<bool> evicted;
  };
  std::shared_ptr<ConnectionTable> table_;
  std::vector<Held> held_;
};

using State = Scene::State;

std::vector<std::size_t> in_order(std::size_t n) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

std::vector<std::size_t> reversed(std::size_t n) {
  auto order = in_order(n);
  std::reverse(order.begin(), order.end());
  return order;
}

// The even ones first, then the odd ones.
std::vector<std::size_t> interleaved(std::size_t n) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; i += 2) order.push_back(i);
  for (std::size_t i = 1; i < n; i += 2) order.push_back(i);
  return order;
}

TEST(ConnectionTable, EvictedSlotsOfOneAddressLeaveInAnyOrder) {
  struct Case {
    const char* name;
    ConnectionLimits limits;
    // Opens the slots and evicts some; checks what it alone can tell.
    std::function<void(Scene&)> act;
    std::size_t evicted;  // how many of the slots `act` leaves evicted
  };
  const Case cases[] = {
      {"drain with several idle slots of one address",
       {},
       [](Scene& s) {
         for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.open(A, State::Idle));
         ASSERT_TRUE(s.open(B, State::Idle));
         s.table().drain();
       },
       5},
      {"drain with idle and busy slots of one address",
       {},
       [](Scene& s) {
         ASSERT_TRUE(s.open(A, State::Busy));
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.open(A, State::Idle));
         s.table().drain();
       },
       3},
      // Every newcomer from B takes the place of one idle connection of A.
      {"a full table evicting every idle connection of one address",
       {.max_connections = 6},
       [](Scene& s) {
         for (int i = 0; i < 6; ++i) ASSERT_TRUE(s.open(A, State::Idle));
         for (int i = 0; i < 6; ++i) ASSERT_TRUE(s.open(B, State::Busy));
       },
       6},
      // A at its own limit makes room from its own idle connections.
      {"an address at its limit evicting its own idle connections",
       {.max_per_address = 3},
       [](Scene& s) {
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.open(A, State::Idle));
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.open(A, State::Busy));
       },
       3},
      // A's evicted slots still live when A is refused for a full table of
      // busy connections: the refusal must not drop what they refer to.
      {"a refusal for an address whose connections were all evicted",
       {.max_connections = 3},
       [](Scene& s) {
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.open(A, State::Idle));
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.open(B, State::Busy));
         auto refused = s.table().admit(boost::asio::ip::make_address(A));
         ASSERT_TRUE(std::holds_alternative<ConnectionTable::Refusal>(refused));
         EXPECT_EQ(std::get<ConnectionTable::Refusal>(refused), ConnectionTable::Refusal::TableFull);
       },
       3},
  };
  const std::pair<const char*, std::vector<std::size_t> (*)(std::size_t)> orders[] = {{"in order", in_order},
                                                                                      {"reversed", reversed},
                                                                                      {"interleaved", interleaved}};
  for (const Case& c : cases) {
    for (const auto& [order_name, order] : orders) {
      SCOPED_TRACE(std::string(c.name) + ", closed " + order_name);
      Scene scene(c.limits);
      c.act(scene);
      if (::testing::Test::HasFatalFailure()) return;
      EXPECT_EQ(scene.evicted(), c.evicted);
      scene.expect_counts();
      scene.close_all(order(scene.slots()));
      // Nothing is left behind: A is admitted afresh, within its limits.
      EXPECT_EQ(scene.table().live(), 0u);
      EXPECT_EQ(scene.table().size(), 0u);
      ASSERT_TRUE(scene.open(A, State::Busy));
      scene.expect_counts();
    }
  }
}

}  // namespace
}  // namespace tarnwick::http
