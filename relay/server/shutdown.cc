/*
 * Runs the orderly stop as one coroutine, while a second coroutine waits for a further signal and
 * can end the process at any suspension point of the first. The order matters: new work is shut
 * out before the drain, and the store and Redis stay open until the drain has ended, because
 * requests in flight may still need them.
 */
#include "relay/server/shutdown.h"

#include "http/use_tuple.h"
#include "relay/base/logging.h"
#include "relay/redis/redis_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using http::use_tuple;
constexpr std::chrono::milliseconds DRAIN_POLL{20};

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// Waits for the second signal; the process ends there, whatever the
// shutdown is doing (acknowledged pushes are committed already).
asio::awaitable<void> exit_on_second_signal(std::shared_ptr<asio::signal_set> signals) {
  auto [ec, signal] = co_await signals->async_wait(use_tuple);
  if (ec) co_return;
  log_warn("second {} during shutdown: exiting at once", signal_name(signal));
  // _Exit runs no destructors and flushes no stdio buffers, so buffered log lines would be lost
  // without this.
  std::fflush(stdout);
  std::_Exit(128 + signal);
}

}  // namespace

asio::awaitable<void> watch_for_shutdown(ShutdownPlan plan) {
  auto executor = co_await asio::this_coro::executor;
  // One set serves both waits: a signal arriving between them is queued by Asio instead of taking
  // its default action.
  auto signals = std::make_shared<asio::signal_set>(executor, SIGTERM, SIGINT);
  auto [ec, signal] = co_await signals->async_wait(use_tuple);
  if (ec) co_return;
  log_info("shutting down on {}", signal_name(signal));
  // Set before the acceptors close, since the completion handlers of the serving loops read it to
  // tell this ending from a failure.
  plan.shutting_down->store(true);
  asio::co_spawn(executor, exit_on_second_signal(signals), log_failure_of("second-signal watch"));

  boost::system::error_code ignored;
  plan.acceptor->close(ignored);
  if (plan.metrics_acceptor) plan.metrics_acceptor->close(ignored);
  if (plan.relay_node && plan.relay_node->strand()) {
    // The posted handler holds its own reference, so the node outlives the plan if need be.
    asio::post(*plan.relay_node->strand(), [node = plan.relay_node] { node->shutdown(); });
  }
  plan.poll_cutoff->cut();
  plan.connections->drain();

  const auto deadline = std::chrono::steady_clock::now() + DRAIN_LIMIT;
  asio::steady_timer timer(executor);
  // Polled every DRAIN_POLL, so the drain ends at most about 20 ms after the last connection has
  // gone.
  while (plan.connections->live() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(DRAIN_POLL);
    co_await timer.async_wait(use_tuple);
  }
  if (const std::size_t busy = plan.connections->live(); busy > 0) {
    log_warn("shutdown: {} HTTP connection(s) still busy after {} s, closing them", busy, DRAIN_LIMIT.count());
  }

  if (plan.store) plan.store->close();
  if (plan.redis) co_await plan.redis->stop();
  log_info("shutdown complete");
  plan.done();
}

}  // namespace tarnwick::relay
