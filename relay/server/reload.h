// SIGHUP: the relay node reads its TLS certificate chain and key again
// (p2p::RelayNode::reload_tls: new connections get the new certificate, open
// ones keep theirs); the process goes on. Nothing else is reloaded.
//
// Log lines: INFO "reloading the libp2p TLS certificate on SIGHUP", then the
// node's own line; without a /tls/ws listener INFO "SIGHUP: nothing to
// reload".
#pragma once

#include "p2p/relay_node.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tarnwick::relay {

// Watches for SIGHUP until the process ends; node may be null. Spawn it
// before the listeners open: from then on SIGHUP no longer ends the process.
boost::asio::awaitable<void> watch_for_reload(std::shared_ptr<p2p::RelayNode> node);

}  // namespace tarnwick::relay
