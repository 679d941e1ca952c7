#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::http {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds DRAIN_TIMEOUT{30};

// A request whose body the handler did not read still has it on the wire;
// read and drop it so that the next request can follow, or give up on the
// connection when that is not worth it.
asio::awaitable<bool> drain_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
  if (parser.is_done()) co_return true;
  auto length = parser.content_length();
  if (length && *length > MAX_BODY_BYTES) co_return false;
  parser.body_limit(MAX_BODY_BYTES);
  stream.expires_after(DRAIN_TIMEOUT);
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
  co_return !ec;
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                                       ServeOptions options) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      parser.body_limit(boost::none);  // checked by whoever reads the body
      stream.expires_after(options.header_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
      if (ec) {
        if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
          // Not HTTP we can read: say so once and close.
          Response res = empty_response(bhttp::status::bad_request);
          res.keep_alive(false);
          co_await bhttp::async_write(stream, res, use_tuple);
        }
        break;
      }
      stream.expires_never();

      const auto& header = parser.get();
      const bool is_head = header.method() == bhttp::verb::head;
      bool keep_alive = header.keep_alive();
      Router::Match match = router->match(header.method(), header.target());
      Response res;
      bool body_consumed = false;
      if (match.refusal) {
        res = std::move(*match.refusal);
      } else {
        RequestContext ctx(stream, buffer, parser, std::move(match.path_params));
        res = co_await (*match.handler)(ctx);
        body_consumed = ctx.body_consumed();
      }
      if (!body_consumed) {
        if (!co_await drain_body(stream, buffer, parser)) keep_alive = false;
      } else if (!parser.is_done()) {
        keep_alive = false;  // refused mid-body: the rest of it is still on the wire
      }

      res.version(header.version());
      res.keep_alive(keep_alive);
      if (is_head) {
        // Same status and headers as the GET, Content-Length included; no body.
        res.content_length(res.body().size());
        res.body().clear();
      }
      stream.expires_never();
      bhttp::serializer<false, bhttp::string_body> serializer(res);
      if (is_head) serializer.split(true);
      auto [wec, wn] = is_head ? co_await bhttp::async_write_header(stream, serializer, use_tuple)
                               : co_await bhttp::async_write(stream, serializer, use_tuple);
      if (wec || !keep_alive) break;
    }
  } catch (const std::exception&) {
    // The connection broke while a handler used it; the server goes on.
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<boost::system::error_code> serve(asio::ip::tcp::acceptor& acceptor,
                                                 std::shared_ptr<const Router> router, ServeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ec;
      if (options.on_accept_error) options.on_accept_error(ec.message());
      // Out of descriptors or memory: give the system a moment instead of spinning.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto conn_executor = socket.get_executor();
    asio::co_spawn(conn_executor, serve_connection(std::move(socket), router, options), asio::detached);
  }
}

}  // namespace tarnwick::http
