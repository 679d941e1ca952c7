#include "relay/server/async_lock.h"

#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::relay {

AsyncLock::AsyncLock(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

boost::asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Guard(this);
}

void AsyncLock::release() {
  // Taking the token out lets the oldest pending sender put its own in.
  slot_.try_receive([](boost::system::error_code) {});
}

}  // namespace tarnwick::relay
