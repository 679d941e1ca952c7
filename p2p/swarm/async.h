// Asio vocabulary shared by the p2p glue, and Signal: a wake-up that any
// number of coroutines on one strand can sleep on.
//
// All p2p coroutines of a node run on one strand, so state is checked and a
// wait begun without another handler in between; notify() then wakes every
// sleeper, and each re-checks what it waits for.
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
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

  // Sleeps until notify() or the deadline; false when the deadline passed first.
  asio::awaitable<bool> wait(SteadyTime deadline = NO_DEADLINE);
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Sleeps for d on the current executor.
asio::awaitable<void> sleep_for(SteadyClock::duration d);

}  // namespace tarnwick::p2p
