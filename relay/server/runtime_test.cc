#include "relay/server/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarnwick::relay {
namespace {

TEST(Runtime, EachContextRunsOnOneThreadOfItsOwn) {
  Runtime runtime(2);
  ASSERT_EQ(runtime.size(), 2u);
  std::mutex mutex;
  std::vector<std::set<std::thread::id>> seen(2);
  int left = 2 * 50;
  // Handlers that post more handlers, as connections do: each context's
  // work must stay on its one thread.
  for (unsigned context = 0; context < 2; ++context) {
    for (int i = 0; i < 50; ++i) {
      boost::asio::post(runtime.executor(context), [&, context] {
        boost::asio::post(runtime.executor(context), [&, context] {
          std::lock_guard lock(mutex);
          seen[context].insert(std::this_thread::get_id());
          if (--left == 0) runtime.stop();
        });
      });
    }
  }
  std::thread runner([&] { runtime.run(); });
  runner.join();  // returns once stopped
  EXPECT_EQ(left, 0);
  ASSERT_EQ(seen[0].size(), 1u);
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_NE(*seen[0].begin(), *seen[1].begin());
}

TEST(Runtime, NewConnectionsGoToTheContextsInTurn) {
  Runtime runtime(3);
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(runtime.next_executor(), runtime.executor(i % 3)) << "call " << i;
}

TEST(Runtime, AContextWithNothingToDoYetKeepsRunning) {
  Runtime runtime(2);
  std::thread runner([&] { runtime.run(); });
  // Long enough for a context without work to have run out and returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::promise<void> ran;
  boost::asio::post(runtime.executor(1), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "work posted later to an idle context must still run";
  runtime.stop();
  runner.join();
}

}  // namespace
}  // namespace tarnwick::relay
