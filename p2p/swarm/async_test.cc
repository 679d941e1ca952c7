#include "p2p/swarm/async.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <vector>

namespace tarnwick::p2p {
namespace {

using namespace std::chrono_literals;

// A sleeper's answer, once it woke.
using Outcome = std::optional<bool>;

asio::awaitable<void> sleep_on(Signal& signal, SteadyTime deadline, Outcome& out) {
  out = co_await signal.wait(deadline);
}

struct Fixture {
  asio::io_context io;
  Strand strand = asio::make_strand(io);
  std::unique_ptr<Signal> signal = std::make_unique<Signal>(strand);

  void spawn(SteadyTime deadline, Outcome& out) {
    asio::co_spawn(strand, sleep_on(*signal, deadline, out), asio::detached);
  }
  // Runs what is ready without waiting for any timer.
  void settle() {
    io.restart();
    io.poll();
  }
  void run_for(SteadyClock::duration d) {
    io.restart();
    io.run_for(d);
  }
};

TEST(Signal, WakesEverySleeperAndTellsWhy) {
  const struct {
    const char* why;
    int sleepers;
    SteadyClock::duration deadline;  // from now; zero means none
    bool notify;
    bool expected;
  } cases[] = {
      {"notified, no deadline", 3, 0s, true, true},
      {"notified before the deadline", 3, 10s, true, true},
      {"deadline passes", 2, 20ms, false, false},
      {"deadline already past", 1, -1ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    std::vector<Outcome> out(static_cast<std::size_t>(c.sleepers));
    const SteadyTime deadline = c.deadline == 0s ? NO_DEADLINE : SteadyClock::now() + c.deadline;
    for (auto& o : out) f.spawn(deadline, o);
    f.settle();
    if (c.notify) f.signal->notify();
    f.run_for(2s);
    for (const auto& o : out) {
      ASSERT_TRUE(o.has_value()) << "sleeper still asleep";
      EXPECT_EQ(*o, c.expected);
    }
  }
}

TEST(Signal, NotifyWithNobodyWaitingIsNotRemembered) {
  Fixture f;
  f.signal->notify();
  Outcome out;
  f.spawn(SteadyClock::now() + 20ms, out);
  f.run_for(2s);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(*out);
}

TEST(Signal, SleepersThatLeaveDoNotDisturbTheOthers) {
  Fixture f;
  // Linked newest first: the one that times out sits between two that stay.
  Outcome first, middle, last;
  f.spawn(NO_DEADLINE, first);
  f.spawn(SteadyClock::now() + 20ms, middle);
  f.spawn(NO_DEADLINE, last);
  f.run_for(200ms);
  ASSERT_TRUE(middle.has_value());
  EXPECT_FALSE(*middle);
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(last.has_value());

  f.signal->notify();
  f.run_for(2s);
  ASSERT_TRUE(first.has_value() && last.has_value());
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*last);

  // Each wait is a fresh one: a second round waits again.
  Outcome again;
  f.spawn(SteadyClock::now() + 20ms, again);
  f.run_for(2s);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST(Signal, DestroyingItWakesSleepersAsNotified) {
  Fixture f;
  Outcome a, b;
  f.spawn(NO_DEADLINE, a);
  f.spawn(SteadyClock::now() + 10s, b);
  f.settle();
  f.signal.reset();
  f.run_for(2s);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(*a);
  EXPECT_TRUE(*b);
}

// A wait raced against another operation (as the circuit bridge does) must
// end when the other one wins, and leave the signal with nobody waiting.
TEST(Signal, ACancelledWaitEndsAndLeavesNoSleeper) {
  using namespace asio::experimental::awaitable_operators;
  Fixture f;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      f.strand,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto result = co_await (f.signal->wait() || timer.async_wait(use_tuple));
        winner = result.index();
      },
      asio::detached);
  f.run_for(2s);
  ASSERT_TRUE(winner.has_value()) << "the race never ended";
  EXPECT_EQ(*winner, 1u);

  // A later notify wakes only the new sleeper.
  Outcome later;
  f.spawn(NO_DEADLINE, later);
  f.settle();
  f.signal->notify();
  f.run_for(2s);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(*later);
}

}  // namespace
}  // namespace tarnwick::p2p
