// Whether Redis lets a subscriber take the largest forward message. Redis
// cuts off a subscriber whose unsent output passes the hard limit of
// client-output-buffer-limit for pub/sub clients (32 MiB by default); the
// messages on a channel are small (large pushes travel apart), so only a
// limit set far below the default matters. Checked once at start-up, so that
// the operator learns it from the log rather than from lost pushes.
#pragma once

#include "relay/redis/redis_client.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::relay {

// The hard limit (bytes, 0 for none) for pub/sub clients in the value of
// CONFIG GET client-output-buffer-limit, e.g. "normal 0 0 0 replica
// 268435456 67108864 60 pubsub 33554432 8388608 60"; nullopt when the text
// holds no pub/sub class. Redis also writes sizes as "32mb", "1gb" etc.
std::optional<std::size_t> pubsub_hard_limit(std::string_view config);

// A warning to log when a message of `largest` bytes would get a subscriber
// cut off; nullopt when it fits, and when Redis does not say (CONFIG may be
// disabled on managed servers, or Redis away).
boost::asio::awaitable<std::optional<std::string>> pubsub_limit_warning(std::shared_ptr<RedisClient> client,
                                                                        std::size_t largest);

}  // namespace tarnwick::relay
