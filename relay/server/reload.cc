/*
 * Turns each SIGHUP into a certificate reload, in a coroutine that waits, checks that the node can
 * reload, and hands the work to the node's strand.
 */
#include "relay/server/reload.h"

#include "relay/base/logging.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace tarnwick::relay {

namespace asio = boost::asio;

asio::awaitable<void> watch_for_reload(std::shared_ptr<p2p::RelayNode> node) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGHUP);
  for (;;) {
    auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The node's strand is there once its run loop has started.
    if (!node || !node->has_tls() || !node->strand()) {
      log_info("SIGHUP: nothing to reload");
      continue;
    }
    log_info("reloading the libp2p TLS certificate on SIGHUP");
    // Posted so that the reload runs in turn with the strand's other handlers; the captured
    // pointer keeps the node alive until then.
    asio::post(*node->strand(), [node] { node->reload_tls(); });
  }
}

}  // namespace tarnwick::relay
