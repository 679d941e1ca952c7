/*
 * Looks up a handler by channel prefix in a mutex-guarded list that only grows; feed() wraps
 * dispatch() as the client's callback.
 */
#include "relay/redis/redis_message_routes.h"

#include <memory>

namespace tarnwick::relay {

void RedisMessageRoutes::add(std::string prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.emplace_back(std::move(prefix), std::make_shared<const Handler>(std::move(handler)));
}

void RedisMessageRoutes::dispatch(std::string_view channel, std::string message) const {
  // A shared copy, so the handler stays valid after unlocking even if a concurrent add()
  // reallocates the vector.
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mutex_);
    // Tried in the order added: "a:" added before "a:b:" also takes channel "a:b:c".
    for (const auto& [prefix, h] : routes_) {
      if (channel.starts_with(prefix)) {
        handler = h;
        break;
      }
    }
  }
  // Outside the lock: a handler may take its time over a large message.
  if (handler) (*handler)(channel, std::move(message));
}

std::function<void(std::string_view, std::string)> RedisMessageRoutes::feed(
    std::shared_ptr<const RedisMessageRoutes> routes) {
  return [routes = std::move(routes)](std::string_view channel, std::string message) {
    routes->dispatch(channel, std::move(message));
  };
}

}  // namespace tarnwick::relay
