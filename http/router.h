// The routing layer: method routing per path, UUID path parameters, query and
// JSON-body extraction with the framework refusals, HEAD on GET routes, 404/405.
//
// A handler is a coroutine taking the RequestContext. It extracts what it
// needs first (query, then body: `co_await ctx.json<T>()`), in that order,
// before any check of its own; each extractor gives either the value or the
// refusal response to return as it is.
//
// Handlers run in their connection's coroutine, on any of the server's
// threads and on no strand: one operation at a time is always safe; a
// handler that runs several at once (awaitable operators, a timer whose
// handler touches the socket) serialises them itself, e.g. on a strand.
#pragma once

#include "http/body_ledger.h"
#include "http/body_pace.h"
#include "http/json_body.h"
#include "http/memory_budget.h"
#include "http/query.h"
#include "http/request_body.h"
#include "http/response_body.h"
#include "http/uuid.h"
#include "proxy/trusted_proxies.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Response = bhttp::response<ResponseBody>;
using RequestHeader = bhttp::request_header<>;
using RequestParser = bhttp::request_parser<RequestBody>;

// Every route's request-body limit (80 MiB).
inline constexpr std::uint64_t MAX_BODY_BYTES = 83886080;
// Bytes of memory a JSON body costs while it is parsed and decoded, per byte
// of body, on top of the body itself (the parser's indexes and string
// buffer, and the records decoded from it).
inline constexpr std::uint64_t JSON_PARSE_COST = 6;

// What a request's body may take: its pace (http/body_pace.h), and the
// ledger charged for it by client address (null: uncharged; `memory` is the
// ledger's budget), the client being the request's (client_address()).
struct RequestLimits {
  BodyPace pace;
  MemoryBudget* memory = nullptr;
  BodyLedger* bodies = nullptr;
};

Response empty_response(bhttp::status status);
Response text_response(bhttp::status status, ResponseText body);  // text/plain; charset=utf-8
Response json_response(bhttp::status status, ResponseText body);  // application/json
// 503 with "retry-after": the server's memory budget or connection table is full.
Response busy_response();

// The origin form of a request target: "http://host:port/p?q" -> "/p?q"
// (absolute form, which servers must accept), anything else as it is.
std::string_view origin_form(std::string_view target);

// Where a request comes from, as its connection tells: the connection's
// client (the one a trusted proxy's PROXY header named, else the TCP peer),
// and the proxies trusted to name another (null: nobody).
struct RequestOrigin {
  asio::ip::address connection;
  const proxy::TrustedProxies* trusted = nullptr;
};

// What one connection offers the handler of its current request.
class RequestContext {
 public:
  RequestContext(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                 std::vector<std::pair<std::string, Uuid>> path_params, RequestLimits limits = {},
                 RequestOrigin origin = {});
  // The body stays with the parser, uncharged from then on.
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  const RequestHeader& header() const { return parser_.get().base(); }
  bool is_head() const { return header().method() == bhttp::verb::head; }
  // A path parameter of the route pattern; the router has already parsed it.
  const Uuid& path_uuid(std::string_view name) const;
  std::string_view raw_query() const;

  template <QueryRecord T>
  boost::system::result<T, Response> query() const {
    auto record = T::from_query(decode_query(raw_query()));
    if (!record) return query_rejection(record.error());
    return std::move(*record);
  }

  template <JsonBodyRecord T>
  asio::awaitable<boost::system::result<T, Response>> json() {
    auto body = co_await json_body_text();
    if (!body) co_return std::move(body.error());
    auto record = T::from_json(*body);
    if (!record) co_return json_rejection(record.error());
    co_return std::move(*record);
  }

  // Completes when the client closes its side of the connection (or the
  // connection fails); never completes while the client stays connected.
  // Used by long polls to release their resources at once.
  asio::awaitable<void> wait_disconnected();

  bool body_consumed() const { return body_read_; }

  // The client the request is counted against (its body's share of the
  // ledger included): the connection's client, or, when that is a trusted
  // proxy, the one its X-Forwarded-For names (proxy/forwarded_for.h). Per
  // request: the proxy may multiplex clients.
  asio::ip::address client_address() const;

  // The budget that request and response bodies are charged to; null when
  // nothing is counted. A handler that builds a large answer leases it here
  // first (response_body.h) and answers busy_response() when refused.
  MemoryBudget* memory() const { return limits_.memory; }

  // The connection's socket, for handlers that watch it while they wait
  // (see peer_has_closed).
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Content type check, then the body read under the limits (length, pace,
  // memory) and charged for parsing: the body text padded for simdjson, or
  // the refusal.
  asio::awaitable<boost::system::result<simdjson::padded_string_view, Response>> json_body_text();
  // The refusal for a body whose claim could not grow to `needed` bytes.
  Response over_budget(std::uint64_t needed) const;
  static Response query_rejection(const std::string& description);
  static Response json_rejection(const JsonRejection& rejection);

  asio::ip::tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::vector<std::pair<std::string, Uuid>> path_params_;
  RequestLimits limits_;
  RequestOrigin origin_;
  BodyLedger::Claim claim_;  // the body and what parsing it takes
  bool body_read_ = false;
};

// After the socket was reported readable: true when the client has closed
// its side or the connection failed, false when it sent more bytes (a
// pipelined request) or nothing is there. Consumes nothing.
bool peer_has_closed(asio::ip::tcp::socket& socket);

using Handler = std::function<asio::awaitable<Response>(RequestContext&)>;

class Router {
 public:
  // `pattern` is a path whose segments are literals or "{name}" parameters,
  // each of which must hold a UUID. Adding GET also serves HEAD.
  void add(bhttp::verb method, std::string_view pattern, Handler handler);

  // Decides what answers a request: a handler with its parsed path
  // parameters, or a refusal (404, 405 with "allow", 400 "Invalid URL: ...").
  // The target may be in origin or absolute form.
  struct Match {
    // The matched path's index in patterns() (also for a 405 or a bad path
    // parameter), NO_ROUTE for a 404.
    std::size_t route = NO_ROUTE;
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, Uuid>> path_params;
    std::optional<Response> refusal;
  };
  Match match(bhttp::verb method, std::string_view target) const;

  static constexpr std::size_t NO_ROUTE = static_cast<std::size_t>(-1);
  // The patterns as added, one per path, in the order first added; fixed
  // once the router is built.
  std::vector<std::string> patterns() const;

 private:
  struct Route {
    std::vector<std::string> segments;  // "{name}" marks a parameter
    std::vector<std::pair<bhttp::verb, Handler>> methods;
  };
  std::vector<Route> routes_;
};

}  // namespace tarnwick::http
