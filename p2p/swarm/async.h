// Asio vocabulary shared by the p2p glue, and Signal: a wake-up that any
// number of coroutines on one strand can sleep on.
//
// All p2p coroutines of a node run on one strand, so state is checked and a
// wait begun without another handler in between; notify() then wakes every
// sleeper, and each re-checks what it waits for. A notify() with nobody
// waiting is not remembered. Destroying a Signal wakes its sleepers as if
// notified; they must not touch it afterwards.
//
// A wake-up resumes each sleeper as a continuation of the handler that
// called notify(), so the runtime runs it on the same thread next instead of
// handing it to another thread (a timer cancel would). A sleeper with a
// deadline also holds a timer; per-operation cancellation (as from an
// awaitable operator) ends a wait like a deadline.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace tarnwick::p2p {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr SteadyTime NO_DEADLINE = SteadyTime::max();

class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : executor_(std::move(ex)) {}
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Sleeps until notify() or the deadline; false when the deadline passed
  // first (or the wait was cancelled from outside).
  asio::awaitable<bool> wait(SteadyTime deadline = NO_DEADLINE);
  void notify();

 private:
  struct Waiter;  // lives in the sleeping coroutine's frame

  asio::any_io_executor executor_;
  Waiter* waiters_ = nullptr;
};

// Sleeps for d on the current executor.
asio::awaitable<void> sleep_for(SteadyClock::duration d);

}  // namespace tarnwick::p2p
