/*
 * Supplies the store interface's default answers: totals reports nothing, and authorize turns a
 * false from verify_token, a failed lookup included, into an Unauthorized error.
 */
#include "relay/store/relay_store.h"

namespace tarnwick::relay {

boost::asio::awaitable<std::optional<StoreTotals>> RelayStore::totals() { co_return std::nullopt; }

boost::asio::awaitable<RelayResult<void>> RelayStore::authorize(const http::Uuid& vault,
                                                                std::string_view token_hash) {
  const bool known = co_await verify_token(vault, token_hash);
  if (!known) co_return RelayError::unauthorized();
  co_return RelayResult<void>{};
}

}  // namespace tarnwick::relay
