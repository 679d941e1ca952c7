#pragma once

#include "http/router.h"
#include "relay/api/server_state.h"

#include <memory>

namespace tarnwick::relay {

// The route table of the API, each handler bound to the shared state.
std::shared_ptr<const http::Router> build_router(std::shared_ptr<SharedState> shared);

}  // namespace tarnwick::relay
