// What the connection loop tells an observer (metrics) about each answered
// request. Called on the connection's thread, once per request written (or
// failed while written); it must be cheap and synchronise itself.
#pragma once

#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>

namespace tarnwick::http {

struct RequestOutcome {
  std::size_t route;  // index in Router::patterns(), or Router::NO_ROUTE (404)
  boost::beast::http::verb method;
  unsigned status;  // as written: a 503 that replaced an answer counts as 503
  // From the complete request header to the last byte of the answer handed
  // to the socket (a long poll's wait included).
  std::chrono::steady_clock::duration elapsed;
};

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void observe(const RequestOutcome& outcome) = 0;
};

}  // namespace tarnwick::http
