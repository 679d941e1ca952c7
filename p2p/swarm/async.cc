#include "p2p/swarm/async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tarnwick::p2p {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<bool> Signal::wait(SteadyTime deadline) {
  if (deadline == NO_DEADLINE) {
    co_await timer_.async_wait(use_tuple);
    co_return true;
  }
  if (deadline <= SteadyClock::now()) co_return false;
  asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
  auto first = co_await (timer_.async_wait(use_tuple) || limit.async_wait(use_tuple));
  co_return first.index() == 0;
}

asio::awaitable<void> sleep_for(SteadyClock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

}  // namespace tarnwick::p2p
