// RedisMessageRoutes: hands the messages of the client's subscriber
// connection (RedisClientOptions::on_message) to whichever service owns the
// channel, by channel-name prefix. It lets the client be started before the
// services that subscribe through it exist.
//
// Threads: add() and dispatch() may run on any thread; handlers run on the
// thread that dispatches (the client's strand) and must not block. A
// message no route takes is dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::relay {

class RedisMessageRoutes {
 public:
  using Handler = std::function<void(std::string_view channel, std::string message)>;

  // Messages of channels that start with `prefix` go to `handler`; the
  // first route that matches takes a message.
  void add(std::string prefix, Handler handler);
  void dispatch(std::string_view channel, std::string message) const;

  // For RedisClientOptions::on_message; keeps the routes alive.
  static std::function<void(std::string_view, std::string)> feed(std::shared_ptr<const RedisMessageRoutes> routes);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<const Handler>>> routes_;
};

}  // namespace tarnwick::relay
