#include "relay/server/async_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::relay {

AsyncLock::AsyncLock(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

boost::asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  auto [ec] = co_await slot_.async_send(boost::system::error_code{},
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
  // A cancelled send reports channel_cancelled; callers see the usual abort.
  if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return Guard(this);
}

void AsyncLock::release() {
  // Taking the token out lets the oldest pending sender put its own in.
  slot_.try_receive([](boost::system::error_code) {});
}

}  // namespace tarnwick::relay
