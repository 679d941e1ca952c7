#pragma once

#include "relay/api/server_state.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace tarnwick::relay {

inline constexpr std::chrono::seconds TTL_CLEANUP_PERIOD{3600};

// One clean-up round: the store's purge under the server lock (store-and-
// forward mode only, then "TTL cleanup complete"), then the pairing purge.
boost::asio::awaitable<void> run_ttl_cleanup_round(std::shared_ptr<SharedState> shared);

// Runs a round at once and then every TTL_CLEANUP_PERIOD on a fixed schedule
// (a late round does not shift the next). Never returns.
boost::asio::awaitable<void> run_ttl_cleanup(std::shared_ptr<SharedState> shared);

}  // namespace tarnwick::relay
