#include "relay/server/routes.h"

#include "relay/pairing/pairing_routes.h"
#include "relay/server/health.h"
#include "relay/sync/sync_routes.h"

namespace tarnwick::relay {
namespace {

using HandlerFn = boost::asio::awaitable<http::Response> (*)(std::shared_ptr<SharedState>, http::RequestContext&);

// Binds a handler to the state. The lambda is no coroutine: it only hands its
// captures by value to the named coroutine, so nothing dangles.
http::Handler bind(HandlerFn fn, std::shared_ptr<SharedState> shared) {
  return [fn, shared = std::move(shared)](http::RequestContext& ctx) { return fn(shared, ctx); };
}

}  // namespace

std::shared_ptr<const http::Router> build_router(std::shared_ptr<SharedState> shared) {
  using http::bhttp::verb;
  auto router = std::make_shared<http::Router>();
  router->add(verb::get, "/health", bind(&health, shared));
  router->add(verb::post, "/vault/{vault_id}/register", bind(&register_vault, shared));
  router->add(verb::post, "/vault/{vault_id}/ops", bind(&push_ops, shared));
  router->add(verb::get, "/vault/{vault_id}/ops", bind(&pull_ops, shared));
  add_pairing_routes(*router, shared);
  return router;
}

}  // namespace tarnwick::relay
