#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace tarnwick::relay {

// Resolves "host:port" (a name is looked up, a literal used as is; "[v6]:port"
// allowed) and binds a listener to the first address that accepts, in the
// order returned. The error text is the look-up's or the last bind's, or
// "could not resolve to any address".
boost::system::result<boost::asio::ip::tcp::acceptor, std::string> bind_listener(boost::asio::any_io_executor executor,
                                                                                 std::string_view listen);

}  // namespace tarnwick::relay
