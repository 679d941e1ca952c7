/*
 * Runs a single registration delete over a short-lived Redis client, refusing a URI that does not
 * parse before any client is started.
 */
#include "relay/admin/redis_erasure.h"

#include "relay/redis/redis_client.h"
#include "relay/registry/redis/redis_vault_registry.h"

#include <fmt/format.h>

namespace tarnwick::relay {

boost::asio::awaitable<RelayResult<bool>> delete_redis_registration(std::string uri, http::Uuid vault) {
  auto parsed = parse_redis_uri(uri);
  if (!parsed) co_return RelayError::bad_request(fmt::format("--redis: {}", parsed.error()));
  // Named, not temporaries of the co_await expression: built with GCC 12,
  // those were freed twice.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  RedisClientOptions options{.uri = *parsed};
  const std::shared_ptr<RedisClient> client = RedisClient::start(executor, std::move(options));
  auto removed = co_await delete_vault_registration(*client, vault);
  // The client is stopped whether the delete returned a value or an error; the outcome is held in
  // removed until then.
  co_await client->stop();
  co_return removed;
}

}  // namespace tarnwick::relay
