/*
 * Passes both operations to hub_, where the vault id picks the sender. Neither coroutine awaits
 * anything, but an Asio awaitable starts lazily, so nothing is sent before it is awaited.
 */
#include "relay/sync/local/local_forward_fanout.h"

namespace tarnwick::relay {

boost::asio::awaitable<RelayResult<std::size_t>> LocalForwardFanout::publish(http::Uuid vault,
                                                                             StatelessForwardPayload payload) {
  co_return hub_.sender_for_vault(vault).send(std::move(payload));
}

boost::asio::awaitable<RelayResult<ForwardReceiver>> LocalForwardFanout::subscribe(http::Uuid vault) {
  co_return hub_.sender_for_vault(vault).subscribe();
}

}  // namespace tarnwick::relay
