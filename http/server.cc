#include "http/server.h"

#include "http/body_read.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <sstream>

namespace tarnwick::http {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// After an answer that ends the connection while the client may still be
// sending, its bytes are read and dropped for this long so that the answer
// is not lost to a reset.
constexpr std::chrono::seconds LINGER_TIME{2};
constexpr std::uint64_t LINGER_BYTES = 1 << 20;
constexpr std::chrono::milliseconds ACCEPT_PAUSE{50};

// What the eviction callback reaches: the connection's stream, while it lives.
struct Connection {
  explicit Connection(asio::ip::tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool evicted = false;
};

bool expects_continue(const RequestHeader& header) {
  return beast::iequals(header[bhttp::field::expect], "100-continue");
}

// Writes `res` making progress at least every `write_timeout`; false when
// the connection failed or stalled (the stream is closed then).
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& res, bool header_only,
                                     std::chrono::seconds write_timeout) {
  bhttp::serializer<false, bhttp::string_body> serializer(res);
  if (header_only) serializer.split(true);
  while (header_only ? !serializer.is_header_done() : !serializer.is_done()) {
    stream.expires_after(write_timeout);
    auto [ec, n] = co_await bhttp::async_write_some(stream, serializer, use_tuple);
    if (ec) co_return false;
  }
  stream.expires_never();
  co_return true;
}

// Ends a connection whose client may still be sending: stop sending, read
// and drop what comes for a moment, then close. Closing at once with unread
// bytes would reset the connection and could destroy the answer in flight.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::array<char, 16 * 1024> sink;
  std::uint64_t dropped = 0;
  stream.expires_after(LINGER_TIME);
  while (dropped < LINGER_BYTES) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    dropped += n;
  }
  stream.close();
}

// A connection over the limits gets a short answer if its socket can take
// it at once, and is closed.
void refuse(asio::ip::tcp::socket& socket) {
  static const std::string answer = [] {
    Response res = busy_response();
    res.keep_alive(false);
    std::ostringstream out;
    out << res;
    return out.str();
  }();
  (void)::send(socket.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  beast::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::unique_ptr<ConnectionTable::Slot> slot,
                                       std::shared_ptr<const Router> router, const ServeOptions& options) {
  beast::tcp_stream& stream = conn->stream;
  beast::flat_buffer buffer;
  const RequestLimits limits{options.body_pace, options.memory.get()};
  bool linger = false;
  try {
    for (;;) {
      // Between requests the connection costs no buffer, and under pressure
      // it may be the one that makes room for a newcomer.
      if (buffer.size() == 0) buffer.shrink_to_fit();
      slot->set_idle([weak = std::weak_ptr<Connection>(conn), executor = stream.get_executor()] {
        asio::post(executor, [weak] {
          if (auto c = weak.lock()) {
            c->evicted = true;
            c->stream.close();
          }
        });
      });
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      parser.body_limit(boost::none);  // checked by whoever reads the body
      stream.expires_after(options.header_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
      slot->set_busy();
      if (conn->evicted) break;
      if (ec) {
        if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
          // Not HTTP we can read: say so once and close.
          Response res = empty_response(bhttp::status::bad_request);
          res.keep_alive(false);
          if (co_await write_response(stream, res, false, options.write_timeout)) linger = true;
        }
        break;
      }
      stream.expires_never();

      const auto& header = parser.get();
      const bool is_head = header.method() == bhttp::verb::head;
      bool keep_alive = header.keep_alive();
      Router::Match match = router->match(header.method(), header.target());
      Response res;
      bool body_read = false;
      if (match.refusal) {
        res = std::move(*match.refusal);
      } else {
        RequestContext ctx(stream, buffer, parser, std::move(match.path_params), limits);
        res = co_await (*match.handler)(ctx);
        body_read = ctx.body_consumed();
      }
      if (conn->evicted) break;

      // What is left of the body once the answer is out: dropped, so that the
      // next request can follow, or the connection ends. A client that waits
      // for "100 Continue" was never told to send it and will not.
      bool drain = false;
      if (!parser.is_done()) {
        const auto length = parser.content_length();
        if (body_read || expects_continue(header) || (length && *length > MAX_BODY_BYTES)) {
          keep_alive = false;
        } else {
          drain = keep_alive;
        }
        if (!keep_alive) linger = true;
      }
      parser.get().body().discard();  // the body is no longer needed: free it now

      res.version(header.version());
      res.keep_alive(keep_alive);
      if (is_head) {
        // Same status and headers as the GET, Content-Length included; no body.
        res.content_length(res.body().size());
        res.body().clear();
      }
      // An answer waiting for a slow reader holds its memory: charge it.
      std::optional<MemoryBudget::Lease> held;
      if (options.memory && !res.body().empty()) {
        held = options.memory->try_acquire(res.body().capacity());
        if (!held) {
          res = busy_response();
          res.version(header.version());
          res.keep_alive(keep_alive);
        }
      }
      if (!co_await write_response(stream, res, is_head, options.write_timeout)) break;
      held.reset();
      res = {};
      if (drain) {
        parser.body_limit(MAX_BODY_BYTES);
        if (co_await read_body(stream, buffer, parser, options.body_pace) != BodyRead::Complete) break;
      }
      if (!keep_alive) break;
    }
  } catch (const std::exception&) {
    // The connection broke while a handler used it; the server goes on.
  }
  if (linger && !conn->evicted && stream.socket().is_open()) {
    co_await linger_close(stream);
  } else {
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
}

}  // namespace

asio::awaitable<boost::system::error_code> serve(asio::ip::tcp::acceptor& acceptor,
                                                 std::shared_ptr<const Router> router, ServeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto table = std::make_shared<ConnectionTable>(options.connections);
  // Connections refer to the options for as long as they run.
  auto shared_options = std::make_shared<const ServeOptions>(std::move(options));
  const ServeOptions& opts = *shared_options;
  for (;;) {
    const asio::any_io_executor connection_executor =
        opts.connection_executor ? opts.connection_executor() : asio::any_io_executor(asio::make_strand(executor));
    auto [ec, accepted] = co_await acceptor.async_accept(connection_executor, use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ec;
      if (opts.on_accept_error) opts.on_accept_error(ec);
      // Out of descriptors or memory: give the system a moment instead of spinning.
      asio::steady_timer pause(executor, ACCEPT_PAUSE);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::ip::tcp::socket socket(std::move(accepted));
    beast::error_code endpoint_ec;
    const auto remote = socket.remote_endpoint(endpoint_ec);
    if (endpoint_ec) continue;  // already gone
    auto admitted = table->admit(remote.address());
    if (auto* refusal = std::get_if<ConnectionTable::Refusal>(&admitted)) {
      if (opts.on_refused) opts.on_refused(remote.address(), *refusal);
      refuse(socket);
      continue;
    }
    auto slot = std::move(std::get<std::unique_ptr<ConnectionTable::Slot>>(admitted));
    auto conn_executor = socket.get_executor();
    auto conn = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(
        conn_executor,
        [conn, slot = std::move(slot), router, shared_options]() mutable -> asio::awaitable<void> {
          co_await serve_connection(conn, std::move(slot), router, *shared_options);
        },
        asio::detached);
  }
}

}  // namespace tarnwick::http
