// vault delete --redis: the cluster's registration of the vault, erased
// through a Redis client of the tool's own, started and stopped for it.
#pragma once

#include "http/uuid.h"
#include "relay/base/relay_error.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tarnwick::relay {

// True when Redis held a registration of the vault. RelayError::BadRequest
// for a URI that does not parse; RelayError::Internal when Redis cannot be
// reached within its timeouts or refuses.
boost::asio::awaitable<RelayResult<bool>> delete_redis_registration(std::string uri, http::Uuid vault);

}  // namespace tarnwick::relay
