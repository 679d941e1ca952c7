/*
 * Answers the health request from two values copied out of the shared state.
 */
#include "relay/server/health.h"

namespace tarnwick::relay {

std::string health_report(RelayMode mode, bool p2p_relay) {
  std::string out = "{\"buffering\":\"";
  out += mode == RelayMode::StoreAndForward ? "enabled" : "disabled";
  out += "\",\"mode\":\"";
  // Written without escaping, so the mode's words must need none.
  out += to_string(mode);
  out += '"';
  if (p2p_relay) out += ",\"p2p_relay\":{\"enabled\":true}";
  out += ",\"protocol\":\"tarnwick-relay-3\",\"status\":\"ok\"}";
  return out;
}

boost::asio::awaitable<http::Response> health(std::shared_ptr<SharedState> shared, http::RequestContext&) {
  RelayMode mode;
  bool p2p_relay;
  {
    // The block drops the guard before the JSON is built: the lock covers just these two reads.
    auto guard = co_await shared->lock.lock();
    mode = shared->state.mode;
    p2p_relay = shared->state.p2p_relay.has_value();
  }
  co_return http::json_response(http::bhttp::status::ok, health_report(mode, p2p_relay));
}

}  // namespace tarnwick::relay
