// Serving a Router over HTTP/1.1: one coroutine per connection, keep-alive,
// bounded header reads, HEAD answered without a body.
#pragma once

#include "http/router.h"

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

namespace tarnwick::http {

struct ServeOptions {
  // Time a client has to send a complete request header on an idle connection.
  std::chrono::seconds header_timeout{60};
  std::size_t max_header_bytes = 64 * 1024;
  // Called with the text of an accept failure; accepting goes on.
  std::function<void(const std::string&)> on_accept_error;
};

// Accepts connections on `acceptor` until it fails for good, serving each on
// its own strand of the acceptor's executor. Returns the error that ended it.
asio::awaitable<boost::system::error_code> serve(asio::ip::tcp::acceptor& acceptor,
                                                 std::shared_ptr<const Router> router, ServeOptions options);

// Serves one connection; exposed for tests.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                                       ServeOptions options);

}  // namespace tarnwick::http
