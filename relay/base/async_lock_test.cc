/*
 * Runs small coroutines against one AsyncLock to check its queue order, the cancellation of a
 * waiter, and exclusion between threads. The first two tests drive a single-threaded io_context by
 * hand, so the order of spawning fixes the order of asking for the lock; the last one uses a
 * thread pool. The coroutines hold references to the lock and the result variables, so those must
 * outlive them, and the tests read results only after poll, run or join has returned.
 */
#include "relay/base/async_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> take_and_record(AsyncLock& lock, int id, std::vector<int>& order) {
  auto guard = co_await lock.lock();
  order.push_back(id);
  // Yield while holding it so that later waiters really queue up behind.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncLock, ServesWaitersInArrivalOrder) {
  asio::io_context io;
  AsyncLock lock(io.get_executor());
  std::vector<int> order;
  // Nothing runs before io.run(). Then 0 takes the free lock, 1 uses up its spin attempts before
  // queueing, and 2 to 19 find a waiter and queue at once.
  for (int i = 0; i < 20; ++i) asio::co_spawn(io, take_and_record(lock, i, order), asio::detached);
  io.run();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

asio::awaitable<void> hold_until(AsyncLock& lock, asio::steady_timer& release) {
  auto guard = co_await lock.lock();
  // as_tuple makes the cancelled wait return its error as a value, so cancelling the timer is the
  // normal way to end the hold.
  co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> try_lock(AsyncLock& lock, bool& acquired, bool& aborted) {
  // The exception is caught here because a detached spawn would drop it and the test could not see
  // it.
  try {
    auto guard = co_await lock.lock();
    acquired = true;
  } catch (const boost::system::system_error& e) {
    aborted = e.code() == asio::error::operation_aborted;
  }
}

TEST(AsyncLock, CancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  AsyncLock lock(io.get_executor());
  // This expiry is never reached, so only release.cancel() ends the hold.
  asio::steady_timer release(io, asio::steady_timer::time_point::max());
  asio::co_spawn(io, hold_until(lock, release), asio::detached);

  bool gone_acquired = false, gone_aborted = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, try_lock(lock, gone_acquired, gone_aborted),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  bool next_acquired = false, next_aborted = false;
  asio::co_spawn(io, try_lock(lock, next_acquired, next_aborted), asio::detached);
  // poll returns once nothing is ready; run would block on the timer. That pending timer also
  // keeps the context from stopping, so it can be polled again.
  io.poll();
  EXPECT_FALSE(gone_acquired);
  EXPECT_FALSE(next_acquired);

  cancel.emit(asio::cancellation_type::terminal);  // the first waiter's request went away
  // An aborted waiter is resumed through a post, never inline, so its flag is set only when the
  // context runs again.
  io.poll();
  EXPECT_TRUE(gone_aborted);
  EXPECT_FALSE(next_acquired);

  release.cancel();  // the holder lets go: the remaining waiter gets it
  io.run();
  EXPECT_FALSE(gone_acquired);
  EXPECT_TRUE(next_acquired);
}

asio::awaitable<void> count_inside(AsyncLock& lock, std::atomic<int>& inside, std::atomic<int>& max_inside,
                                   std::atomic<int>& done) {
  for (int i = 0; i < 200; ++i) {
    auto guard = co_await lock.lock();
    int now = ++inside;
    int seen = max_inside.load();
    // A failed exchange reloads seen, so the loop also ends when another thread has stored a
    // maximum at least as high.
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // This must come before the guard is destroyed at the end of the pass; otherwise the next
    // holder could count 2 without any overlap.
    --inside;
  }
  ++done;
}

TEST(AsyncLock, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncLock lock(pool.get_executor());
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  for (int i = 0; i < 8; ++i) {
    // A strand for each coroutine keeps its own steps in sequence while different coroutines still
    // compete on 4 threads.
    asio::co_spawn(asio::make_strand(pool), count_inside(lock, inside, max_inside, done), asio::detached);
  }
  pool.join();
  // Without this check, coroutines that ended early on an exception would go unnoticed, as
  // max_inside could still be 1.
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(max_inside.load(), 1);
}

}  // namespace
}  // namespace tarnwick::relay
