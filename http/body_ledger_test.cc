/*
 * Runs choose_cuts() over a table of cases, then drives BodyLedger through claims on a small
 * MemoryBudget. ReadBody makes bodies that can be cut and counts what the ledger tells them; a
 * plain claim() makes one that cannot. Checks look at held_by() and in_use() together, as a cut
 * must lower both. Callbacks run on the thread that asked for room, so a counter can be read as
 * soon as grow() or try_acquire() returns.
 */
#include "http/body_ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Only the order of these times matters to the ledger: a smaller `s` is a slower body.
Clock::time_point at(int s) { return Clock::time_point{} + seconds(s); }

// Cuts are compared in order, not as a set. Where the heaviest changes, holdings of 60 and 50
// become 30 and 50 after body 0, then 30 and 25 after body 2; that gives back 55 of 70, so body 1
// goes too, for 85.
TEST(ChooseCuts, SlowestOfTheAddressHoldingTheMostFirst) {
  const struct {
    const char* why;
    std::vector<CuttableBody> bodies;
    std::vector<std::uint64_t> holdings;
    std::uint64_t shortfall;
    std::vector<std::size_t> cuts;
  } cases[] = {
      {"nothing short", {{0, 10, at(1)}}, {10}, 0, {}},
      {"one address: its slowest body", {{0, 10, at(5)}, {0, 10, at(1)}, {0, 10, at(9)}}, {30}, 5, {1}},
      {"the heavier address loses, even its faster body", {{0, 50, at(9)}, {1, 10, at(1)}}, {50, 10}, 5, {0}},
      // Bodies being parsed cannot be cut but make their address the heavier.
      {"holdings count what cannot be cut", {{0, 10, at(9)}, {1, 20, at(1)}}, {100, 20}, 5, {0}},
      {"again and again until the room is there",
       {{0, 10, at(1)}, {0, 10, at(2)}, {0, 10, at(3)}, {1, 5, at(1)}},
       {30, 5},
       25,
       {0, 1, 2}},
      {"the heaviest changes as it gives back",
       {{0, 30, at(1)}, {0, 30, at(2)}, {1, 25, at(1)}, {1, 25, at(2)}},
       {60, 50},
       70,
       {0, 2, 1}},
      {"ties: the lower address, then the earlier body",
       {{1, 10, at(1)}, {0, 10, at(1)}, {0, 10, at(1)}},
       {20, 20},
       10,
       {1}},
      // Cutting all of them would not make the room: cut none.
      {"not enough to cut", {{0, 10, at(1)}, {1, 10, at(1)}}, {10, 10}, 21, {}},
      {"exactly enough", {{0, 10, at(1)}, {1, 11, at(1)}}, {10, 11}, 21, {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(choose_cuts(c.bodies, c.holdings, c.shortfall), c.cuts);
  }
}

const auto HOST_A = boost::asio::ip::make_address("127.0.0.1");
const auto HOST_B = boost::asio::ip::make_address("127.0.0.2");

// A body being read, and whether the ledger has told it that it was cut.
struct ReadBody {
  BodyLedger::Claim claim;
  std::shared_ptr<std::atomic<int>> told = std::make_shared<std::atomic<int>>(0);
  ReadBody(BodyLedger& ledger, const boost::asio::ip::address& from, std::uint64_t bytes, Clock::time_point deadline)
      : claim(ledger.claim(from)) {
    // The callback holds its own reference to the counter, so it needs nothing of this object.
    // Reading begins before the claim grows, so the bytes can be cut once they are charged.
    claim.begin_read([told = told] { ++*told; });
    claim.set_pace_deadline(deadline);
    EXPECT_TRUE(claim.grow(bytes));
  }
};

// The bodies hold 900 of 1000, so 200 more is 100 short. A holds 600 against B's 300 and loses
// `slow`, though `other` has the earliest deadline; 900 - 300 + 200 leaves 800.
TEST(BodyLedger, ShortBudgetCutsTheHeaviestAddressesSlowestBody) {
  auto budget = std::make_shared<MemoryBudget>(1000);
  BodyLedger ledger(budget, {});
  ReadBody slow(ledger, HOST_A, 300, at(1));
  ReadBody fast(ledger, HOST_A, 300, at(9));
  ReadBody other(ledger, HOST_B, 300, at(0));
  EXPECT_EQ(ledger.held_by(HOST_A), 600u);

  // A newcomer from B makes room at A's expense.
  auto newcomer = ledger.claim(HOST_B);
  EXPECT_TRUE(newcomer.grow(200));
  EXPECT_EQ(*slow.told, 1);
  EXPECT_TRUE(slow.claim.was_cut());
  EXPECT_FALSE(slow.claim.end_read());
  // A cut is final: even one byte is refused, with 200 free.
  EXPECT_FALSE(slow.claim.grow(1));
  EXPECT_EQ(slow.claim.bytes(), 0u);
  EXPECT_EQ(*fast.told + *other.told, 0);
  EXPECT_EQ(ledger.held_by(HOST_A), 300u);
  EXPECT_EQ(ledger.held_by(HOST_B), 500u);
  EXPECT_EQ(budget->in_use(), 800u);
  EXPECT_EQ(ledger.cuts(), 1u);

  // A body no longer read (being parsed) is never cut: the room cannot be made.
  EXPECT_TRUE(fast.claim.end_read());
  EXPECT_TRUE(other.claim.end_read());
  EXPECT_FALSE(ledger.claim(HOST_B).grow(300));
  EXPECT_EQ(budget->in_use(), 800u);
}

TEST(BodyLedger, AnAnswersLeaseCutsBodiesToo) {
  auto budget = std::make_shared<MemoryBudget>(1000);
  BodyLedger ledger(budget, {});
  ReadBody a(ledger, HOST_A, 600, at(1));
  ReadBody b(ledger, HOST_B, 400, at(1));
  // The budget is full, so A, holding more, gives up its 600. The lease must stay in `answer` for
  // the 500 counted below: B's 400 and these 100.
  auto answer = budget->try_acquire(100);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*a.told, 1);
  EXPECT_EQ(*b.told, 0);
  EXPECT_EQ(budget->in_use(), 500u);
  EXPECT_EQ(budget->refusals(), 0u);
  EXPECT_FALSE(budget->try_acquire(1000));  // all of B's 400 would not make room for it
  EXPECT_EQ(*b.told, 0);
  EXPECT_EQ(budget->refusals(), 1u);
}

TEST(BodyLedger, ShareOfOneAddressCutsItsOwnSlowestBody) {
  auto budget = std::make_shared<MemoryBudget>(10000);
  BodyLedger ledger(budget, {.per_address = 1000});
  EXPECT_EQ(ledger.largest_claim(), 1000u);
  ReadBody stalled(ledger, HOST_A, 700, at(1));
  ReadBody other(ledger, HOST_B, 900, at(0));
  // A NAT-mate of the stalled body gets its room from it, not from B.
  auto mate = ledger.claim(HOST_A);
  // 700 + 500 is 200 over the share, so `stalled` goes; B's body stays despite its earlier
  // deadline.
  EXPECT_TRUE(mate.grow(500));
  EXPECT_EQ(*stalled.told, 1);
  EXPECT_EQ(*other.told, 0);
  EXPECT_EQ(ledger.held_by(HOST_A), 500u);
  // Past the share with nothing of its own to cut: refused, while the budget has room.
  EXPECT_FALSE(mate.grow(501));
  EXPECT_FALSE(ledger.claim(HOST_A).grow(1001));
  // The refusals above took nothing, so the share can still be filled to the last byte.
  EXPECT_TRUE(mate.grow(500));
  EXPECT_EQ(budget->in_use(), 1900u);
  mate.release();
  EXPECT_EQ(ledger.held_by(HOST_A), 0u);
  EXPECT_EQ(budget->in_use(), 900u);
}

TEST(BodyLedger, ClaimsReleaseWhenDestroyedAndUnchargedClaimsNeverRefuse) {
  auto budget = std::make_shared<MemoryBudget>(100);
  BodyLedger ledger(budget, {});
  {
    auto claim = ledger.claim(HOST_A);
    EXPECT_TRUE(claim.grow(100));
    EXPECT_FALSE(ledger.claim(HOST_B).grow(1));  // not being read: not cut
  }
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_EQ(ledger.held_by(HOST_A), 0u);
  BodyLedger::Claim uncharged;
  // Far more than the budget's 100 bytes: a default claim has no ledger to charge.
  EXPECT_TRUE(uncharged.grow(std::uint64_t{1} << 40));
  EXPECT_TRUE(uncharged.end_read());
}

// Each claim ends with its iteration and each lease from try_acquire() is dropped at once, so
// nothing may stay charged after the joins, whatever order the threads ran in.
TEST(BodyLedger, CutsFromManyThreadsKeepTheBooks) {
  auto budget = std::make_shared<MemoryBudget>(64 * 1000);
  BodyLedger ledger(budget, {.per_address = 40 * 1000});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto from = t % 2 ? HOST_A : HOST_B;
      for (int i = 0; i < 2000; ++i) {
        auto claim = ledger.claim(from);
        claim.begin_read([] {});
        claim.set_pace_deadline(at(i % 50));
        for (int step = 0; step < 4 && claim.grow(1000); ++step) {
        }
        if (i % 3 == 0) (void)budget->try_acquire(5000);
        claim.end_read();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_EQ(ledger.held_by(HOST_A) + ledger.held_by(HOST_B), 0u);
}

}  // namespace
}  // namespace tarnwick::http
