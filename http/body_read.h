// Reading the rest of a request body through its parser, at a pace: the
// first bytes within `pace.grace`, then on average at least
// `pace.min_bytes_per_second`. A body that falls behind ends the read with
// TooSlow while the connection stays open, so that the client can still be
// told why. The parser's body limit and its body's memory lease apply.
// Reads ask for at least 64 KiB at a time (or what is left of the declared
// length, when less). The reads and the pace's deadline run on a strand of
// their own, so that the caller needs none.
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

asio::awaitable<BodyRead> read_body(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                    BodyPace pace);

}  // namespace tarnwick::http
