// ForwardFanout: the send path of stateless mode, as the push and pull
// handlers see it. A push publishes its payload for the vault; a pull
// subscribes and waits on a receiver of the vault's local ring
// (StatelessForwardHub). Which engine carries the payload to the rings (this
// process alone, or every instance of a cluster through Redis) is the
// engine's business; receivers behave the same with either.
//
// Engines: LocalForwardFanout (relay/sync/local/local_forward_fanout.h, this
// process only) and RedisForwardFanout
// (relay/sync/redis/redis_forward_fanout.h); open_forward_fanout.h picks one.
// Both apply the channel contract of forward_hub.h on the receiving side
// (forward_fanout_contract.h holds what both must do).
//
// Threads: every call may be made from any coroutine; each completes on the
// caller's executor. A receiver may be dropped on any thread.
#pragma once

#include "http/uuid.h"
#include "relay/base/relay_error.h"
#include "relay/sync/forward_hub.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace tarnwick::relay {

class ForwardFanout {
 public:
  virtual ~ForwardFanout() = default;

  // Hands `payload` to every pull of the vault waiting now. The number it
  // reached: the local receivers that will get it plus, in a cluster, the
  // other instances that received it (each hands it to its own waiting
  // pulls). 0: nobody was waiting and the payload is gone.
  // RelayError::Internal (marked logged during an outage) when the cluster
  // could not be reached; then no pull got it.
  virtual boost::asio::awaitable<RelayResult<std::size_t>> publish(http::Uuid vault,
                                                                   StatelessForwardPayload payload) = 0;

  // A receiver that sees every payload published for the vault from the
  // moment this completes on, from any instance. The pull counts as
  // waiting only from then on. RelayError::Internal as for publish.
  // Dropping the receiver gives its interest up.
  virtual boost::asio::awaitable<RelayResult<ForwardReceiver>> subscribe(http::Uuid vault) = 0;
};

}  // namespace tarnwick::relay
