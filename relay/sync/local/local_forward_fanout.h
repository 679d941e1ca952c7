// LocalForwardFanout: the forward fan-out of a relay alone (no --redis):
// publish sends straight to the vault's local ring. Never fails.
#pragma once

#include "relay/sync/forward_fanout.h"

namespace tarnwick::relay {

class LocalForwardFanout final : public ForwardFanout {
 public:
  boost::asio::awaitable<RelayResult<std::size_t>> publish(http::Uuid vault, StatelessForwardPayload payload) override;
  boost::asio::awaitable<RelayResult<ForwardReceiver>> subscribe(http::Uuid vault) override;

  const StatelessForwardHub& hub() const { return hub_; }

 private:
  StatelessForwardHub hub_;
};

}  // namespace tarnwick::relay
