#pragma once

#include "http/router.h"
#include "relay/api/server_state.h"

namespace tarnwick::relay {

// The health report's JSON text, members in ascending name order.
std::string health_report(RelayMode mode, bool p2p_relay);

// GET /health: takes nothing from the request; reads the mode and whether
// the relay node runs under the server lock.
boost::asio::awaitable<http::Response> health(std::shared_ptr<SharedState> shared, http::RequestContext& ctx);

}  // namespace tarnwick::relay
