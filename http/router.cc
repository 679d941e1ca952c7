/*
 * Turns a request target into a handler with parsed UUID path parameters or a ready refusal, and
 * lets the handler read its query, JSON body and client address. Router::match normalises the
 * target with origin_form, splits it, and compares it segment by segment with patterns that
 * Router::add split the same way. A RequestContext borrows the connection's socket, buffer and
 * parser, so it must not outlive them. Refusals travel as Response values to be sent as they are,
 * while broken connections and cancelled waits are thrown.
 */
#include "http/router.h"

#include "http/body_read.h"
#include "http/use_tuple.h"
#include "proxy/forwarded_for.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <chrono>

namespace tarnwick::http {
namespace {

// Gives views into `path`, which must outlive them. The result has at least one segment: "/a/b"
// gives "a", "b"; "/a/" gives "a", ""; both "/" and "" give a single "". A trailing slash
// therefore makes a different route.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_parameter(std::string_view segment) {
  // At least one character must stand between the braces: "{}" is a literal segment.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::string_view method_text(bhttp::verb method) { return bhttp::to_string(method); }

}  // namespace

Response empty_response(bhttp::status status) {
  Response res{status, 11};
  // The explicit zero length tells a client on a kept-alive connection that the answer ends with
  // its header.
  res.content_length(0);
  return res;
}

Response text_response(bhttp::status status, ResponseText body) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(bhttp::status status, ResponseText body) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response busy_response() {
  Response res = text_response(bhttp::status::service_unavailable, "server busy: try again later");
  res.set(bhttp::field::retry_after, "1");
  return res;
}

std::string_view origin_form(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.find_first_of("/?") < scheme_end) return target;
  std::string_view rest = target.substr(scheme_end + 3);
  // An empty path ("http://host", "http://host?q") is the root; "?q" routes as "/?q" does.
  const auto path = rest.find_first_of("/?");
  return path == std::string_view::npos ? std::string_view("/") : rest.substr(path);
}

RequestContext::RequestContext(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                               std::vector<std::pair<std::string, Uuid>> path_params, RequestLimits limits,
                               RequestOrigin origin)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      path_params_(std::move(path_params)),
      limits_(limits),
      origin_(std::move(origin)) {}

// The body may hold a pointer to claim_, set by json_body_text(), and the parser outlives this
// context. Without the reset that pointer would dangle.
RequestContext::~RequestContext() { parser_.get().body().charge_to(nullptr); }

const Uuid& RequestContext::path_uuid(std::string_view name) const {
  for (const auto& [key, value] : path_params_) {
    if (key == name) return value;
  }
  // Asking for a name the pattern lacks is a mistake in the handler, not in the request, hence an
  // exception and no refusal.
  throw std::logic_error(fmt::format("route has no path parameter `{}`", name));
}

asio::ip::address RequestContext::client_address() const {
  if (!origin_.trusted) return origin_.connection;
  // The header may be repeated; the values are gathered in field order, as views into the parsed
  // header.
  std::vector<std::string_view> values;
  const auto fields = header().equal_range("X-Forwarded-For");
  for (auto it = fields.first; it != fields.second; ++it) values.emplace_back(it->value());
  return proxy::forwarded_client(origin_.connection, values, *origin_.trusted);
}

std::string_view RequestContext::raw_query() const {
  std::string_view target = origin_form(header().target());
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

Response RequestContext::query_rejection(const std::string& description) {
  return text_response(bhttp::status::bad_request, "Failed to deserialize query string: " + description);
}

Response RequestContext::json_rejection(const JsonRejection& rejection) {
  if (rejection.kind == JsonRejection::Kind::Syntax) {
    return text_response(bhttp::status::bad_request,
                         "Failed to parse the request body as JSON: " + rejection.description);
  }
  return text_response(bhttp::status::unprocessable_entity,
                       "Failed to deserialize the JSON body into the target type: " + rejection.description);
}

Response RequestContext::over_budget(std::uint64_t needed) const {
  // A body that could never fit is too large for this server, not a moment too early.
  if (limits_.bodies && needed > limits_.bodies->largest_claim()) {
    return text_response(bhttp::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
  }
  return busy_response();
}

// The checks run from cheapest to dearest: content type, declared length, then the read itself. A
// chunked body declares no length, so only the limits applied during the read can stop it.
asio::awaitable<boost::system::result<simdjson::padded_string_view, Response>> RequestContext::json_body_text() {
  auto content_type = header().find(bhttp::field::content_type);
  if (content_type == header().end() || !is_json_content_type(content_type->value())) {
    co_return text_response(bhttp::status::unsupported_media_type,
                            "Expected request with `Content-Type: application/json`");
  }
  const Response too_large = text_response(bhttp::status::payload_too_large,
                                           "Failed to buffer the request body: length limit exceeded");
  const auto declared = parser_.content_length();
  if (declared && *declared > MAX_BODY_BYTES) co_return too_large;
  // A body that could never fit in the budget once parsed is refused before it is read.
  const std::uint64_t cost_per_byte = 1 + JSON_PARSE_COST;
  // Each byte counts 1 for itself and 6 for parsing, so a declared 1000 bytes need 7000. The
  // product cannot overflow, since the length was capped at MAX_BODY_BYTES just above.
  if (declared && limits_.bodies && *declared * cost_per_byte > limits_.bodies->largest_claim()) co_return too_large;
  // Set before reading, so that a read that fails halfway counts too: the connection loop then
  // closes instead of draining the rest. The refusals above leave it false.
  body_read_ = true;
  if (limits_.bodies) claim_ = limits_.bodies->claim(client_address());
  BodyBuffer& body = parser_.get().body();
  if (!parser_.is_done()) {
    // Reached only once type and declared length have passed, so a client refused above is not
    // told to send its body.
    if (beast::iequals(header()[bhttp::field::expect], "100-continue")) {
      // The client waits for this before it sends the body.
      bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, header().version()};
      auto [wec, wn] = co_await bhttp::async_write(socket_, proceed, use_tuple);
      if (wec) throw boost::system::system_error(wec);
    }
    if (limits_.bodies) body.charge_to(&claim_);
    // The connection loop creates the parser with no body limit, so it has to be set here before
    // the first body byte is read.
    parser_.body_limit(MAX_BODY_BYTES);
    const auto outcome = co_await read_body(socket_, buffer_, parser_, limits_.pace,
                                            limits_.bodies ? &claim_ : nullptr);
    switch (outcome) {
      case BodyRead::Complete: break;
      case BodyRead::TooLarge: co_return too_large;
      // The read stopped because more than the received bytes had to fit, so at least one more is
      // counted: after 999 bytes, 1000 * 7 = 7000.
      case BodyRead::OverBudget: co_return over_budget((body.received() + 1) * cost_per_byte);
      case BodyRead::Cut: co_return busy_response();
      case BodyRead::TooSlow:
        co_return text_response(bhttp::status::request_timeout,
                                "Failed to buffer the request body: the body arrived too slowly");
      case BodyRead::Malformed:
        co_return text_response(bhttp::status::bad_request,
                                "Failed to buffer the request body: invalid chunked encoding");
      // Nobody is left to answer; the exception passes through the handler and ends the
      // connection.
      case BodyRead::Broken: throw boost::system::system_error(asio::error::connection_reset);
    }
  } else if (!claim_.grow(body.capacity())) {
    // No read took place to charge the body as it grew, so what it already occupies is claimed in
    // one go.
    co_return over_budget(body.size() * cost_per_byte);
  }
  // The parsing share comes on top of the body's own claim. It stays in claim_ as long as the
  // context lives, which covers the handler's work on the records.
  if (!claim_.grow(body.size() * JSON_PARSE_COST)) co_return over_budget(body.size() * cost_per_byte);
  // The view points into the parser's body and copies nothing. Passing the capacity tells simdjson
  // how far past the text it may read.
  co_return simdjson::padded_string_view(body.data(), body.size(), body.capacity());
}

bool peer_has_closed(asio::ip::tcp::socket& socket) {
  char probe;
  // MSG_PEEK leaves the byte for the next request's parser, and MSG_DONTWAIT keeps the thread from
  // blocking. A result of 0 is the peer's orderly close.
  ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

asio::awaitable<void> RequestContext::wait_disconnected() {
  auto& socket = socket_;
  for (;;) {
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the caller moved on
    if (ec || peer_has_closed(socket)) co_return;
    char probe;
    // Only a byte really there ends the loop; after a wakeup with nothing to read it waits again.
    // Unread bytes keep the socket readable, so looping on with them would spin.
    if (::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) break;
  }
  // The client sent more bytes (a pipelined request): it is still there. Wait
  // until cancelled; the next request is read once this one is answered.
  asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
  auto [wec] = co_await forever.async_wait(use_tuple);
  // Returning normally would tell the caller that the client has gone, so this path can only end
  // by throwing.
  throw boost::system::system_error(wec ? wec : asio::error::operation_aborted);
}

void Router::add(bhttp::verb method, std::string_view pattern, Handler handler) {
  std::vector<std::string> segments;
  for (auto s : split_path(pattern)) segments.emplace_back(s);
  for (auto& route : routes_) {
    // Parameter names count in this comparison: "/a/{x}" and "/a/{y}" become two routes, and
    // match() then stops at the one added first.
    if (route.segments == segments) {
      route.methods.emplace_back(method, std::move(handler));
      return;
    }
  }
  routes_.push_back(Route{std::move(segments), {}});
  routes_.back().methods.emplace_back(method, std::move(handler));
}

// Built in the order of routes_, so that Match::route can serve as an index into the result.
std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& route : routes_) {
    std::string pattern;
    for (const auto& segment : route.segments) pattern += "/" + segment;
    out.push_back(pattern.empty() ? "/" : pattern);
  }
  return out;
}

// The first route whose shape fits decides for good: a missing method or a bad UUID there is
// refused without trying later routes. Literals are compared with the raw segment, before
// percent-decoding.
Router::Match Router::match(bhttp::verb method, std::string_view target) const {
  Match result;
  target = origin_form(target);
  std::string_view path = target.substr(0, target.find('?'));
  auto segments = split_path(path);
  for (std::size_t index = 0; index < routes_.size(); ++index) {
    const Route& route = routes_[index];
    if (route.segments.size() != segments.size()) continue;
    bool same_shape = true;
    for (std::size_t i = 0; i < segments.size() && same_shape; ++i) {
      if (is_parameter(route.segments[i])) {
        same_shape = !segments[i].empty();
      } else {
        same_shape = route.segments[i] == segments[i];
      }
    }
    if (!same_shape) continue;
    result.route = index;

    const Handler* handler = nullptr;
    for (const auto& [verb, h] : route.methods) {
      // The first entry that fits wins, so a HEAD handler of its own must be added before the GET
      // of the same path to be used.
      if (verb == method || (method == bhttp::verb::head && verb == bhttp::verb::get)) {
        handler = &h;
        break;
      }
    }
    if (!handler) {
      std::string allow;
      for (const auto& [verb, h] : route.methods) {
        if (!allow.empty()) allow += ',';
        allow += method_text(verb);
        // Routes with GET and POST, added in that order, answer "GET,HEAD,POST".
        if (verb == bhttp::verb::get) allow += ",HEAD";
      }
      result.refusal = empty_response(bhttp::status::method_not_allowed);
      result.refusal->set(bhttp::field::allow, allow);
      return result;
    }

    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (!is_parameter(route.segments[i])) continue;
      std::string name = route.segments[i].substr(1, route.segments[i].size() - 2);
      // Decoding comes after the split, so an encoded slash stays inside its segment and cannot
      // change the route's shape.
      std::string value = percent_decode(segments[i], PlusSign::Literal);
      auto uuid = parse_uuid(value);
      if (!uuid) {
        result.refusal = text_response(bhttp::status::bad_request,
                                       fmt::format("Invalid URL: Cannot parse `{}` with value `{}` to a `Uuid`: {}",
                                                   name, value, uuid.error()));
        return result;
      }
      result.path_params.emplace_back(std::move(name), *uuid);
    }
    // Points into routes_, so the router must stay alive and get no further add() while the match
    // is in use.
    result.handler = handler;
    return result;
  }
  result.refusal = empty_response(bhttp::status::not_found);
  return result;
}

}  // namespace tarnwick::http
