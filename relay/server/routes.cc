#include "relay/server/routes.h"

#include "relay/api/pairing_routes.h"
#include "relay/api/sync_routes.h"
#include "relay/server/health.h"

namespace tarnwick::relay {
namespace {

using HandlerFn = boost::asio::awaitable<http::Response> (*)(std::shared_ptr<SharedState>, http::RequestContext&);

// Binds a handler to the state. The lambda is no coroutine: it only hands its
// captures by value to the named coroutine, so nothing dangles. Not called
// `bind`: the std::shared_ptr argument brings std::bind into the overload set.
http::Handler bind_state(HandlerFn fn, std::shared_ptr<SharedState> shared) {
  return [fn, shared = std::move(shared)](http::RequestContext& ctx) { return fn(shared, ctx); };
}

}  // namespace

std::shared_ptr<const http::Router> build_router(std::shared_ptr<SharedState> shared) {
  using http::bhttp::verb;
  auto router = std::make_shared<http::Router>();
  router->add(verb::get, "/health", bind_state(&health, shared));
  router->add(verb::post, "/vault/{vault_id}/register", bind_state(&register_vault, shared));
  // The mode is fixed at start-up: it picks the sync handlers here, once.
  const bool stateless = shared->state.mode == RelayMode::Stateless;
  router->add(verb::post, "/vault/{vault_id}/ops",
              bind_state(stateless ? &push_ops_stateless : &push_ops_stored, shared));
  router->add(verb::get, "/vault/{vault_id}/ops",
              bind_state(stateless ? &pull_ops_stateless : &pull_ops_stored, shared));
  router->add(verb::post, "/pair/sessions", bind_state(&pair_create_session, shared));
  router->add(verb::get, "/pair/sessions/{session_id}/join", bind_state(&pair_join_info, shared));
  router->add(verb::post, "/pair/sessions/{session_id}/client-auth", bind_state(&pair_submit_client_auth, shared));
  router->add(verb::get, "/pair/sessions/{session_id}/client-auth", bind_state(&pair_get_client_auth, shared));
  router->add(verb::post, "/pair/sessions/{session_id}/confirm", bind_state(&pair_submit_confirm, shared));
  router->add(verb::post, "/pair/sessions/{session_id}/bundle", bind_state(&pair_upload_bundle, shared));
  router->add(verb::get, "/pair/sessions/{session_id}/bundle", bind_state(&pair_consume_bundle, shared));
  return router;
}

}  // namespace tarnwick::relay
