// Orderly shutdown on SIGTERM or SIGINT.
//
// watch_for_shutdown() waits for the first of the two signals, then, on the
// executor it was given (the HTTP acceptor's):
//   1. logs INFO "shutting down on {SIGTERM|SIGINT}";
//   2. stops accepting: closes the HTTP acceptor (and the metrics one, when
//      there is one), and stops the relay node
//      (its listener and its connections, on the node's strand);
//   3. answers the waiting long polls at once, as their deadline would;
//   4. drains the HTTP connections: idle ones close at once, a request in
//      flight is answered with "Connection: close"; at most DRAIN_LIMIT,
//      after which the rest are cut (WARN "shutdown: {} HTTP connection(s)
//      still busy after {} s, closing them");
//   5. closes the store (RelayStore::close) and stops the Redis client;
//   6. logs INFO "shutdown complete" and calls `done` (which stops the runtime).
// A second SIGTERM or SIGINT meanwhile ends the process at once with status
// 128 + the signal's number (143, 130) after WARN "second {signal} during
// shutdown: exiting at once". Nothing acknowledged is lost either way: a
// push is answered only after its commit.
//
// DRAIN_LIMIT keeps the whole shutdown within 10 s (a service manager's stop
// timeout can count on that), with a second for closing the store.
#pragma once

#include "http/connection_table.h"
#include "p2p/relay_node.h"
#include "relay/store/relay_store.h"
#include "relay/sync/poll_cutoff.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwick::relay {

class RedisClient;

inline constexpr std::chrono::seconds DRAIN_LIMIT{9};

struct ShutdownPlan {
  boost::asio::ip::tcp::acceptor* acceptor = nullptr;          // on the executor the watch runs on
  boost::asio::ip::tcp::acceptor* metrics_acceptor = nullptr;  // likewise; null without --metrics-listen
  std::shared_ptr<http::ConnectionTable> connections;
  std::shared_ptr<p2p::RelayNode> relay_node;  // null without a node
  std::shared_ptr<PollCutoff> poll_cutoff;
  std::shared_ptr<RelayStore> store;   // none when nothing was opened (stateless mode with --redis)
  std::shared_ptr<RedisClient> redis;  // null without --redis
  std::function<void()> done;
  // Tells the caller that the acceptors' end is the shutdown, not a failure.
  std::shared_ptr<std::atomic<bool>> shutting_down;
};

boost::asio::awaitable<void> watch_for_shutdown(ShutdownPlan plan);

}  // namespace tarnwick::relay
