// ByteStream: the bytes a connection's Noise frames travel on, whatever
// carries them: a TCP socket, or the binary messages of a WebSocket over TCP
// or over TLS (p2p/transport/websocket_stream.h). Everything above it (Noise,
// Yamux, the swarm's limits and the services) is one code path.
//
// Threading: the node's strand only. At most one wait_readable() and one
// async_write() at a time. Lifetime: held by shared_ptr; an operation in
// flight keeps what it needs alive, so a closing handshake may finish after
// the connection that started it is gone.
//
// Reading is split in two so that an idle TCP connection holds no read
// buffer: wait until bytes are there, then copy them into the thread's
// scratch without waiting. A WebSocket keeps a buffer of its own (Beast reads
// whole frames' payloads into it).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>

#include <functional>
#include <memory>

#include "p2p/swarm/async.h"
#include "p2p/transport/transport.h"

namespace tarnwick::p2p {

class ByteStream : public std::enable_shared_from_this<ByteStream> {
 public:
  using ErrorCode = boost::system::error_code;
  using WriteHandler = asio::any_completion_handler<void(ErrorCode)>;

  virtual ~ByteStream() = default;

  virtual Transport transport() const = 0;
  // The TCP socket at the bottom: its endpoints, whether the peer has sent
  // anything, and the hard close (closing it fails every operation in flight).
  virtual tcp::socket& socket() = 0;
  asio::any_io_executor get_executor() { return socket().get_executor(); }

  // The server's own handshake before Noise: none for TCP; TLS, then the
  // WebSocket upgrade. false: it failed (the caller closes the socket).
  // Unbounded here: the caller closes the socket at its deadline.
  virtual asio::awaitable<bool> accept() = 0;

  // Until read_available() has bytes, or the stream ended or failed (the
  // error; end of stream is an error too).
  virtual asio::awaitable<ErrorCode> wait_readable() = 0;
  // Bytes ready now, without waiting; would_block when there are none.
  virtual std::size_t read_available(asio::mutable_buffer out, ErrorCode& ec) = 0;
  // Writes what can leave at once, without waiting; 0 is an answer (a
  // transport that frames messages always gives it).
  virtual std::size_t write_now(asio::const_buffer data, ErrorCode& ec) = 0;
  // Writes all of data, which the caller keeps valid until `done` runs.
  virtual void async_write(asio::const_buffer data, WriteHandler done) = 0;
  // Ends the wait and the write in flight (with an error); the stream is
  // then unusable.
  virtual void cancel() = 0;
  // Ends the stream: the transport's closing handshake where it has one
  // (bounded to a few seconds), then the socket closes. Idempotent.
  virtual void close() = 0;
  // Not closed (by close() or by the peer's end of the socket).
  virtual bool is_open() = 0;
};

// The plain TCP stream; the socket is switched to non-blocking mode.
std::shared_ptr<ByteStream> make_tcp_stream(tcp::socket socket);

// How a listener wraps the sockets it accepts.
using ByteStreamFactory = std::function<std::shared_ptr<ByteStream>(tcp::socket)>;

// Reads once (waiting for bytes first); the count, or 0 at end or error.
asio::awaitable<std::size_t> read_some(ByteStream& stream, asio::mutable_buffer out);
// Writes all of data; false on error.
asio::awaitable<bool> write_all(ByteStream& stream, asio::const_buffer data);

}  // namespace tarnwick::p2p
