/*
 * Tests the cutoff from two sides: which callbacks a cut runs when one thread does everything, and
 * that watches may come and go on four threads while it happens.
 */
#include "relay/sync/poll_cutoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarnwick::relay {
namespace {

TEST(PollCutoff, CallsEachLiveWatcherOnceAndRefusesLaterOnes) {
  PollCutoff cutoff;
  int first = 0, dropped = 0, last = 0;
  auto a = cutoff.watch([&] { ++first; });
  {
    // Destroyed at the end of this block, before the cut, so its callback is already off the list.
    auto b = cutoff.watch([&] { ++dropped; });
    ASSERT_TRUE(b);
  }
  auto c = cutoff.watch([&] { ++last; });
  ASSERT_TRUE(a && c);
  EXPECT_FALSE(cutoff.is_cut());
  cutoff.cut();
  cutoff.cut();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(dropped, 0) << "a dropped watch is never called";
  EXPECT_EQ(last, 1);
  EXPECT_TRUE(cutoff.is_cut());
  EXPECT_FALSE(cutoff.watch([] {})) << "a poll starting after the cut does not wait";
}

TEST(PollCutoff, WatchesDroppedWhileCuttingAreSafe) {
  PollCutoff cutoff;
  std::atomic<int> called{0};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 1000; ++i) {
        // `w` is dropped before the next round starts, so a thread has at most one callback listed
        // at the moment of the cut.
        auto w = cutoff.watch([&] { ++called; });
        if (!w) break;
      }
    });
  }
  go = true;
  std::this_thread::yield();
  cutoff.cut();
  for (auto& t : threads) t.join();
  EXPECT_LE(called.load(), 4) << "at most the watch each thread held at the cut";
  EXPECT_FALSE(cutoff.watch([] {}));
}

}  // namespace
}  // namespace tarnwick::relay
