// Reading the rest of a request body through its parser, at a pace: the
// first bytes within `pace.grace`, then on average at least
// `pace.min_bytes_per_second`. A body that falls behind ends the read with
// TooSlow while the connection stays open, so that the client can still be
// told why. The parser's body limit and its body's memory lease apply.
#pragma once

#include "http/router.h"

namespace tarnwick::http {

enum class BodyRead {
  Complete,
  TooLarge,    // past the parser's body limit
  OverBudget,  // the body's memory lease could not grow
  TooSlow,
  Malformed,   // chunked framing the parser refused
  Broken,      // the client went away or the connection failed
};

asio::awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                    BodyPace pace);

}  // namespace tarnwick::http
