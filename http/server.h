// Serving a Router over HTTP/1.1: one coroutine per connection, keep-alive,
// HEAD answered without a body, and the bounds that keep one client from
// holding what others need:
// - connections per client address and in total (http/connection_table.h):
//   a newcomer over a limit takes the place of the longest-idle connection,
//   or is answered 503 and closed when none is idle;
// - the request header within header_timeout of the connection going idle;
// - request bodies at body_pace (else 408), within the memory budget and
//   their address's share of it (http/body_ledger.h: else 503, or 413 when
//   one body alone can never fit), never past MAX_BODY_BYTES; when the budget
//   is short the slowest bodies of the address holding the most are cut (503)
//   to make room;
// - responses within the memory budget (else 503 in their place), each write
//   making progress within write_timeout (else the connection is closed).
// Behind proxies (ServeOptions::trusted_proxies): a connection from a trusted
// proxy may begin with a PROXY protocol v2 header (proxy/proxy_header.h),
// read within header_timeout together with the first request's header. When
// it names a client, the connection counts under that client's address from
// then on, with its limit (over it: 503 and closed), and that address is the
// connection's; without one (no header, a LOCAL one) the connection stays
// the proxy's, exempt from the per-address limit: a proxy carries many
// clients. A header that is refused answers 400 and closes. A request's own
// client (RequestContext::client_address) is then the one X-Forwarded-For
// names when the connection's address is a trusted proxy's. From any other
// peer neither is read: a PROXY header is bytes the HTTP parser refuses
// (400), X-Forwarded-For a header like any other.
//
// A body the handler did not read is answered first, then drained for the
// next request, or the connection is closed: always when the client asked
// for "100-continue" and was never told to go on.
//
// Out of descriptors (accept fails with EMFILE or ENFILE): with a spare
// descriptor in ServeOptions::spare, serve() gives it back, accepts the
// connection waiting, admits it only in place of an idle connection
// (ConnectionTable::Room::InPlaceOfIdle) or answers it 503 and closes it,
// evicts a few more idle connections (so that the next newcomers find
// descriptors without waiting for each close in turn), takes the spare
// again once an evicted connection has closed (it is tried before each
// accept) and goes on. Without one, accepting pauses and retries until
// something else closes.
//
// Shutdown: the owner closes the acceptor (serve() then returns
// operation_aborted) and drains the connection table it gave in
// ServeOptions::table: idle connections close at once, a request being
// served is answered with "Connection: close", and the owner waits for
// table->live() to reach 0.
#pragma once

#include "http/body_ledger.h"
#include "http/connection_table.h"
#include "http/memory_budget.h"
#include "http/request_observer.h"
#include "http/router.h"
#include "proxy/trusted_proxies.h"

#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwick::http {

struct ServeOptions {
  // Time a client has to send a complete request header on an idle connection.
  std::chrono::seconds header_timeout{60};
  std::size_t max_header_bytes = 64 * 1024;
  // A response write that makes no progress for this long ends the connection.
  std::chrono::seconds write_timeout{60};
  BodyPace body_pace;
  ConnectionLimits connections;
  // Peers whose PROXY header and X-Forwarded-For are read (see above);
  // null or empty: nobody's.
  std::shared_ptr<const proxy::TrustedProxies> trusted_proxies;
  // The table connections are admitted into, for an owner that drains it at
  // shutdown; unset: one of serve()'s own, from `connections`.
  std::shared_ptr<ConnectionTable> table;
  // Bytes of request and response bodies held at once, shared by every
  // connection; null for no budget.
  std::shared_ptr<MemoryBudget> memory;
  // The request bodies held by client address, over `memory` (one ledger
  // per budget); unset: one of serve()'s own, with no share per address.
  std::shared_ptr<BodyLedger> bodies;
  // Called with an accept failure (out of descriptors included); accepting
  // goes on after a short pause, or at once through the spare.
  std::function<void(const boost::system::error_code&)> on_accept_error;
  // A descriptor the owner keeps in reserve for accepting at the open-file
  // limit (one per listener): release() closes it, restore() opens it
  // again and says whether it is held. Called on the acceptor's executor.
  struct SpareDescriptor {
    std::function<void()> release;
    std::function<bool()> restore;
  };
  std::optional<SpareDescriptor> spare;
  // Called for each connection refused by the limits (before it is closed),
  // with the address it was counted under.
  std::function<void(const asio::ip::address&, ConnectionTable::Refusal)> on_refused;
  // Where each accepted connection runs; unset: the acceptor's executor.
  // Must be callable from the acceptor's executor.
  std::function<asio::any_io_executor()> connection_executor;
  // Told of every answered request; null: nothing is measured.
  std::shared_ptr<RequestObserver> observer;
  // Called on the connection's executor when its coroutine ended by an
  // exception that nothing caught (the connection is closed and its slot
  // given back all the same); the owner logs it. Unset: dropped.
  std::function<void(std::exception_ptr)> on_connection_failure;
};

// Accepts connections on `acceptor` until it fails for good, serving each in
// a coroutine of its own on options.connection_executor's choice (by default
// the acceptor's executor; no strand either way: see the handler contract in
// router.h). Returns the error that ended it.
asio::awaitable<boost::system::error_code> serve(asio::ip::tcp::acceptor& acceptor,
                                                 std::shared_ptr<const Router> router, ServeOptions options);

}  // namespace tarnwick::http
