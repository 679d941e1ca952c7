#include "relay/server/routes.h"

#include "relay/server/health.h"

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
  return router;
}

}  // namespace tarnwick::relay
