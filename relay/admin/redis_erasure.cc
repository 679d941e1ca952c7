#include "relay/admin/redis_erasure.h"

#include "relay/redis/redis_client.h"
#include "relay/registry/redis/redis_vault_registry.h"

#include <fmt/format.h>

namespace tarnwick::relay {

boost::asio::awaitable<RelayResult<bool>> delete_redis_registration(std::string uri, http::Uuid vault) {
  auto parsed = parse_redis_uri(uri);
  if (!parsed) co_return RelayError::bad_request(fmt::format("--redis: {}", parsed.error()));
  auto client = RedisClient::start(co_await boost::asio::this_coro::executor, RedisClientOptions{.uri = *parsed});
  auto removed = co_await delete_vault_registration(*client, vault);
  co_await client->stop();
  co_return removed;
}

}  // namespace tarnwick::relay
