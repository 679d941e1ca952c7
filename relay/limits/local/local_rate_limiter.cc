#include "relay/limits/local/local_rate_limiter.h"

namespace tarnwick::relay {

boost::asio::awaitable<std::optional<std::chrono::microseconds>> LocalRateLimiter::take(
    RateKind kind, boost::asio::ip::address address, std::uint64_t cost) {
  co_return buckets_.take_now(kind, address_key(address), cost);
}

boost::asio::awaitable<void> LocalRateLimiter::refund(RateKind kind, boost::asio::ip::address address,
                                                      std::uint64_t cost) {
  buckets_.refund_now(kind, address_key(address), cost);
  co_return;
}

}  // namespace tarnwick::relay
