// Reading the rest of a request body through its parser, at its pace
// (http/body_pace.h: the first bytes within the grace, then the minimum rate
// over a sliding window). A body that falls behind ends the read with
// TooSlow while the connection stays open, so that the client can still be
// told why. The parser's body limit and its body's claim apply; while the
// read runs the claim knows the body's pace deadline, and a cut of the claim
// (http/body_ledger.h) ends the read with Cut.
// Reads ask for at least 64 KiB at a time (or what is left of the declared
// length, when less). The reads and the pace's deadline run on a strand of
// their own, so that the caller needs none.
#pragma once

#include "http/router.h"

namespace tarnwick::http {

enum class BodyRead {
  Complete,
  TooLarge,    // past the parser's body limit
  OverBudget,  // the body's claim could not grow
  Cut,         // the ledger cut the body to make room for others
  TooSlow,
  Malformed,  // chunked framing the parser refused
  Broken,     // the client went away or the connection failed
};

// `claim`: the body's, or null for a body read to be dropped.
asio::awaitable<BodyRead> read_body(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                    BodyPace pace, BodyLedger::Claim* claim = nullptr);

}  // namespace tarnwick::http
