// Runs the libp2p circuit relay node beside the HTTP API.
#pragma once

#include "p2p/relay_node.h"
#include "relay/p2p/p2p_options.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace tarnwick::relay {

// Builds the node (its identity from p2p.identity_path, see
// p2p_identity.h, or a fresh one) with its lines routed to the server's
// log and the limits of `p2p` (unset ones at the node's defaults), and
// binds its listeners (p2p.listen, or else p2p.port) on a strand of
// `executor`: call it before `executor` runs, so that what the node holds is
// open before start-up counts descriptors. Returns the node, which must stay
// alive for the life of the process, or nothing after logging "failed to
// start libp2p relay: {}" (also for an identity file refused, or TLS files
// that cannot be read). An address that cannot be bound is logged by the
// node ("libp2p relay failed to listen on ...: {}"); the node is returned
// all the same and never serves. A stored identity adds the line "libp2p
// identity created in {path}" or "libp2p identity read from {path}".
// `observer` (may be null) is told of the node's connections, reservations
// and circuits.
std::shared_ptr<p2p::RelayNode> start_relay_service(boost::asio::any_io_executor executor, const P2pOptions& p2p,
                                                    std::shared_ptr<p2p::RelayObserver> observer = nullptr);

// Caps the node's connections (set-ups included) at `descriptor_share`, the
// descriptors it may use, logs "libp2p limits: ..." with what it then
// admits, and spawns its run loop on `executor` as a detached task.
void run_relay_service(const std::shared_ptr<p2p::RelayNode>& node, boost::asio::any_io_executor executor,
                       const P2pOptions& p2p, std::uint64_t descriptor_share);

}  // namespace tarnwick::relay
