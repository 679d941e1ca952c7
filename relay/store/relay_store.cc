/*
 * Gives engines without totals a coroutine that completes with nullopt.
 */
#include "relay/store/relay_store.h"

namespace tarnwick::relay {

boost::asio::awaitable<std::optional<StoreTotals>> RelayStore::totals() { co_return std::nullopt; }

}  // namespace tarnwick::relay
