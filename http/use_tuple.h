// The completion token of an awaited operation whose error is an expected
// outcome: the coroutine gets (error_code, results...) as a tuple instead of
// an exception. The one definition for the http and relay libraries (p2p,
// which includes neither, keeps its own in p2p/swarm/async.h).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::http {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tarnwick::http
