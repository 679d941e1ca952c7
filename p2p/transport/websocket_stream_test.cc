/*
 * Drives the server side of a WebSocket stream over a loopback TCP pair inside one process. One
 * test feeds accept() raw bytes that must be refused, the other puts Beast's own client at the far
 * end and checks reading, writing and closing. Both ends share one io_context, so a test body is a
 * coroutine that run() spawns and drives, and nothing moves unless that context runs.
 */
#include "p2p/transport/websocket_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;
using testing::bytes_of;

// A server socket accepted from a client connected to it, on one context.
struct Connected {
  // Declared first so that it is destroyed last: the sockets below refer to it.
  asio::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};
  // Port 0 lets the system pick a free port. The blocking connect can finish before accept() is
  // called because the listening socket queues the connection.
  Connected() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
};

template <class Body>
void run(Connected& c, Body body) {
  // Stays false if the body still hangs when the time is up, which turns a deadlock into a test
  // failure.
  bool finished = false;
  asio::co_spawn(c.io, body(), [&](std::exception_ptr e) {
    finished = true;
    // Rethrowing inside the handler carries the body's exception out of run_for() and into the
    // test.
    if (e) std::rethrow_exception(e);
  });
  c.io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(finished);
}

// Ends after the last header without the blank line that closes a request, so a case can add
// headers, finish the request or leave it cut short.
const std::string UPGRADE = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

TEST(WebSocketStream, RefusesRequestsThatAreNoCleanUpgrade) {
  const struct {
    const char* why;
    std::string request;
  } cases[] = {
      {"a plain GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"headers past the limit", UPGRADE + "X-Padding: " + std::string(MAX_UPGRADE_REQUEST_BYTES, 'a') + "\r\n\r\n"},
      // A client waits for the answer before it sends frames.
      {"bytes after the request", UPGRADE + "\r\n" + "\x82\x01x"},
      {"cut short", UPGRADE},
      {"not HTTP", std::string(64, '\x13')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Connected conn;
    const auto stream = make_websocket_stream(std::move(conn.server));
    asio::write(conn.client, asio::buffer(c.request));
    // Ends the input, so a request without its closing blank line meets end of stream instead of
    // waiting for more.
    conn.client.shutdown(tcp::socket::shutdown_send);
    run(conn, [&]() -> asio::awaitable<void> {
      const bool accepted = co_await stream->accept();
      EXPECT_FALSE(accepted);
    });
  }
}

TEST(WebSocketStream, CarriesBytesBothWaysAsBinaryMessagesAndClosesWithAFrame) {
  Connected conn;
  const auto stream = make_websocket_stream(std::move(conn.server));
  websocket::stream<tcp::socket> client(std::move(conn.client));
  run(conn, [&]() -> asio::awaitable<void> {
    // The two halves must run concurrently: accept() waits for the request, and the handshake
    // waits for the answer to it. Awaiting one after the other would hang.
    const bool accepted = co_await (stream->accept() && client.async_handshake("127.0.0.1", "/", asio::use_awaitable));
    P2P_CO_ASSERT_TRUE(accepted);
    EXPECT_EQ(stream->transport(), Transport::Ws);

    // Two messages from the client come out as one byte stream.
    client.binary(true);
    co_await client.async_write(asio::buffer(std::string("hello ")), asio::use_awaitable);
    client.text(true);
    co_await client.async_write(asio::buffer(std::string("world")), asio::use_awaitable);
    std::string got;
    // The 11 bytes are 6 from the binary message and 5 from the text one. With a 4-byte buffer
    // they take at least three reads, so a message has to survive being read in parts.
    while (got.size() < 11) {
      const auto ec = co_await stream->wait_readable();
      P2P_CO_ASSERT_TRUE(!ec);
      char buf[4];
      ByteStream::ErrorCode read_ec;
      const std::size_t n = stream->read_available(asio::buffer(buf), read_ec);
      P2P_CO_ASSERT_TRUE(!read_ec);
      got.append(buf, n);
    }
    EXPECT_EQ(got, "hello world");
    ByteStream::ErrorCode empty_ec;
    char spare[4];
    // With everything read and the connection still open, the answer is would_block, not end of
    // stream.
    stream->read_available(asio::buffer(spare), empty_ec);
    EXPECT_EQ(empty_ec, asio::error::would_block);

    // Ours leave as one binary message each.
    const Bytes reply = bytes_of("noise frames");
    ByteStream::ErrorCode now_ec;
    // Nothing may be taken here: write_all() sends the whole reply next, and the client must see
    // it exactly once.
    EXPECT_EQ(stream->write_now(asio::buffer(reply), now_ec), 0u);
    const bool written = co_await write_all(*stream, asio::buffer(reply));
    EXPECT_TRUE(written);
    boost::beast::flat_buffer message;
    co_await client.async_read(message, asio::use_awaitable);
    EXPECT_TRUE(client.got_binary());
    EXPECT_EQ(boost::beast::buffers_to_string(message.data()), "noise frames");

    stream->close();
    EXPECT_FALSE(stream->is_open());
    // as_tuple hands the error back as a value; a plain use_awaitable would throw it, and here the
    // error is the expected result.
    auto [ec, n] = co_await client.async_read(message, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(client.reason().code, websocket::close_code::normal);
  });
}

}  // namespace
}  // namespace tarnwick::p2p
