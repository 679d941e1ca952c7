// Runs the libp2p circuit relay node beside the HTTP API.
#pragma once

#include "p2p/relay_node.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace tarnwick::relay {

// Builds the node (a fresh identity) with its lines routed to the server's
// log, and spawns its run loop on `executor` as a detached task. Returns the
// node, which must stay alive for the life of the process, or nothing after
// logging "failed to start libp2p relay: {}".
std::shared_ptr<p2p::RelayNode> start_relay_service(boost::asio::any_io_executor executor, std::uint16_t port);

}  // namespace tarnwick::relay
