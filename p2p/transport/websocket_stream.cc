#include "p2p/transport/websocket_stream.h"

#include "p2p/wire/cursor.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstring>

namespace tarnwick::p2p {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using TlsStream = asio::ssl::stream<tcp::socket>;

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

template <class Next>
class WebSocketStream final : public ByteStream {
  static constexpr bool SECURE = std::is_same_v<Next, TlsStream>;

 public:
  explicit WebSocketStream(tcp::socket socket) requires(!SECURE)
      : ws_(std::move(socket)), close_timer_(ws_.get_executor()) {
    no_delay();
  }
  WebSocketStream(tcp::socket socket, TlsContextRef tls) requires SECURE : tls_(std::move(tls)),
                                                                           ws_(std::move(socket), *tls_),
                                                                           close_timer_(ws_.get_executor()) {
    no_delay();
  }

  Transport transport() const override { return SECURE ? Transport::Wss : Transport::Ws; }
  tcp::socket& socket() override { return beast::get_lowest_layer(ws_); }

  asio::awaitable<bool> accept() override {
    if constexpr (SECURE) {
      auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec) co_return false;
    }
    // The request is read here rather than by Beast's accept, so that its
    // size is ours to bound.
    beast::flat_buffer buffer(MAX_UPGRADE_REQUEST_BYTES);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(MAX_UPGRADE_REQUEST_BYTES);
    auto [read_ec, n] = co_await http::async_read(ws_.next_layer(), buffer, parser, use_tuple);
    // A client sends nothing more before our answer.
    if (read_ec || buffer.size() != 0 || !websocket::is_upgrade(parser.get())) co_return false;
    ws_.set_option(websocket::stream_base::timeout{WEBSOCKET_CLOSE_TIMEOUT, websocket::stream_base::none(), false});
    ws_.read_message_max(0);  // messages are pieces of a byte stream: no size of their own
    ws_.auto_fragment(false);
    ws_.binary(true);
    auto [accept_ec] = co_await ws_.async_accept(parser.get(), use_tuple);
    co_return !accept_ec;
  }

  asio::awaitable<ErrorCode> wait_readable() override {
    while (begin_ == end_) {
      if (buffer_.empty()) buffer_.resize(WEBSOCKET_READ_BUFFER_BYTES);
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buffer_), use_tuple);
      begin_ = 0;
      end_ = n;
      // Bytes that came with an error are delivered first; the next read
      // reports it.
      if (ec && n == 0) co_return ec;
    }
    co_return ErrorCode{};
  }

  std::size_t read_available(asio::mutable_buffer out, ErrorCode& ec) override {
    if (begin_ == end_) {
      ec = asio::error::would_block;
      return 0;
    }
    const std::size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, n);
    begin_ += n;
    ec = {};
    return n;
  }

  std::size_t write_now(asio::const_buffer, ErrorCode& ec) override {
    ec = {};
    return 0;
  }

  void async_write(asio::const_buffer data, WriteHandler done) override {
    ws_.async_write(data, [done = std::move(done)](ErrorCode ec, std::size_t) mutable { std::move(done)(ec); });
  }

  void cancel() override {
    ErrorCode ignored;
    socket().cancel(ignored);
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    if (!ws_.is_open()) {
      close_quietly(socket());
      return;
    }
    // The closing handshake may outlive the connection; these handlers keep
    // the stream until it ends.
    auto self = std::static_pointer_cast<WebSocketStream>(shared_from_this());
    close_timer_.expires_after(WEBSOCKET_CLOSE_TIMEOUT);
    close_timer_.async_wait([self](ErrorCode ec) {
      if (!ec) close_quietly(self->socket());
    });
    ws_.async_close(websocket::close_code::normal, [self](ErrorCode) {
      self->close_timer_.cancel();
      close_quietly(self->socket());
    });
  }

  bool is_open() override { return !closed_ && socket().is_open(); }

 private:
  // Beast hands over one message at a time, and js-libp2p sends each write
  // as a message of its own, so answers that leave together over TCP leave
  // one by one here: with Nagle's algorithm each one after the first would
  // wait for the peer's delayed ACK (~40 ms, several times per set-up).
  void no_delay() {
    ErrorCode ignored;
    socket().set_option(tcp::no_delay(true), ignored);
  }

  TlsContextRef tls_;  // declared before ws_, which is made with it
  websocket::stream<Next> ws_;
  asio::steady_timer close_timer_;
  Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<ByteStream> make_websocket_stream(tcp::socket socket) {
  return std::make_shared<WebSocketStream<tcp::socket>>(std::move(socket));
}

std::shared_ptr<ByteStream> make_secure_websocket_stream(tcp::socket socket, TlsContextRef tls) {
  return std::make_shared<WebSocketStream<TlsStream>>(std::move(socket), std::move(tls));
}

}  // namespace tarnwick::p2p
