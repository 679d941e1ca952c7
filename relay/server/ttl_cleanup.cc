#include "relay/server/ttl_cleanup.h"

#include "http/use_tuple.h"
#include "relay/base/logging.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::relay {

boost::asio::awaitable<void> run_ttl_cleanup_round(std::shared_ptr<SharedState> shared) {
  const ServerState& state = shared->state;
  if (state.mode == RelayMode::StoreAndForward) {
    // Held to the end of this block only, so it is released before the pairing purge.
    auto guard = co_await shared->lock.lock();
    co_await state.store->purge_expired();
    log_info("TTL cleanup complete");
  }
  // Outside the server lock: a pairing store that waits on the network must
  // not hold up the health check.
  if (state.pair_store) co_await state.pair_store->purge_expired();
}

boost::asio::awaitable<void> run_ttl_cleanup(std::shared_ptr<SharedState> shared) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(http::use_tuple);
    co_await run_ttl_cleanup_round(shared);
    next += TTL_CLEANUP_PERIOD;
  }
}

}  // namespace tarnwick::relay
