/*
 * Carries a ByteStream over a plain TCP socket and adds two coroutine helpers that work on any
 * ByteStream. Reading goes in two steps, a wait for readiness and then a non-blocking copy, and
 * read_some joins them in a loop.
 */
#include "p2p/transport/byte_stream.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/write.hpp>

namespace tarnwick::p2p {

namespace {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
    // Reads and writes that can finish at once do so without a wait.
    ErrorCode ignored;
    socket_.non_blocking(true, ignored);
  }

  Transport transport() const override { return Transport::Tcp; }
  tcp::socket& socket() override { return socket_; }
  asio::awaitable<bool> accept() override { co_return true; }

  asio::awaitable<ErrorCode> wait_readable() override {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
    co_return ec;
  }

  std::size_t read_available(asio::mutable_buffer out, ErrorCode& ec) override {
    const std::size_t n = socket_.read_some(out, ec);
    // An empty out buffer also ends up here and reads as end of stream, so callers should pass
    // room for at least one byte.
    if (!ec && n == 0) ec = asio::error::eof;
    return n;
  }

  std::size_t write_now(asio::const_buffer data, ErrorCode& ec) override {
    const std::size_t n = socket_.write_some(data, ec);
    // A full send buffer is no failure: the caller sees 0 bytes written and no error, and can send
    // the rest with async_write.
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return n;
  }

  void async_write(asio::const_buffer data, WriteHandler done) override {
    asio::async_write(socket_, data,
                      [done = std::move(done)](ErrorCode ec, std::size_t) mutable { std::move(done)(ec); });
  }

  void cancel() override {
    ErrorCode ignored;
    socket_.cancel(ignored);
  }

  void close() override {
    // Makes a second close() do nothing.
    if (!socket_.is_open()) return;
    ErrorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  bool is_open() override { return socket_.is_open(); }

 private:
  tcp::socket socket_;
};

}  // namespace

std::shared_ptr<ByteStream> make_tcp_stream(tcp::socket socket) {
  return std::make_shared<TcpStream>(std::move(socket));
}

asio::awaitable<std::size_t> read_some(ByteStream& stream, asio::mutable_buffer out) {
  while (true) {
    const auto waited = co_await stream.wait_readable();
    if (waited) co_return 0;
    ByteStream::ErrorCode ec;
    const std::size_t n = stream.read_available(out, ec);
    // Readiness can be a false alarm; returning 0 here would look like the end of the stream, so
    // wait again.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    co_return ec ? 0 : n;
  }
}

asio::awaitable<bool> write_all(ByteStream& stream, asio::const_buffer data) {
  // On a WebSocket, an empty write would still send an empty message.
  if (data.size() == 0) co_return true;
  // Turns the handler-based async_write into something a coroutine can await. Only a reference and
  // a view are captured, so the stream and the bytes must outlive the wait.
  auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(ByteStream::ErrorCode)>(
      [&stream, data](auto handler) { stream.async_write(data, std::move(handler)); }, use_tuple);
  co_return !ec;
}

}  // namespace tarnwick::p2p
