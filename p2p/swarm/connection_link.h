// ConnectionLink: what a Connection stands on, whatever the transport: the
// streams of one secured, multiplexed connection and the way its bytes
// leave. Two kinds: a byte stream (TCP, WebSocket) carrying Noise and Yamux
// (p2p/swarm/yamux_link.h), and a QUIC connection whose own streams are the
// libp2p streams (p2p/quic/quic_link.h). Above this line the swarm, its
// limits and every service are one code path.
//
// Threading: the node's strand only. Stream ids are the link's own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "p2p/swarm/async.h"
#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

struct LinkStreamState {
  std::size_t readable = 0;    // bytes read() gives now
  bool remote_closed = false;  // the peer finished (after the readable bytes)
  bool local_closed = false;   // we finished
  bool reset = false;          // reset by either side, or the link ended
};

class ConnectionLink {
 public:
  virtual ~ConnectionLink() = default;

  virtual asio::any_io_executor executor() const = 0;
  // Moves the peer's bytes in until the link ends (the peer, a fault or
  // close()); after each batch, calls `input` on the strand.
  virtual asio::awaitable<void> run(std::function<void()> input) = 0;

  // nullopt when closing or at a limit (streams, the buffer budget).
  virtual std::optional<std::uint32_t> open_stream() = 0;
  // The oldest inbound stream not yet taken.
  virtual std::optional<std::uint32_t> accept_stream() = 0;
  // Streams with news (data, end, reset, window) since the last call.
  virtual std::vector<std::uint32_t> take_woken() = 0;
  // Queues up to data.size() bytes within the stream's window; how many.
  virtual std::size_t write(std::uint32_t id, ByteView data) = 0;
  virtual std::size_t read(std::uint32_t id, Bytes& out, std::size_t max) = 0;
  virtual void close_write(std::uint32_t id) = 0;
  virtual void reset(std::uint32_t id) = 0;
  // The caller is done: a reset unless both sides finished; the id is forgotten.
  virtual void release(std::uint32_t id) = 0;
  virtual std::optional<LinkStreamState> stream_state(std::uint32_t id) const = 0;

  // Sends what the calls above queued.
  virtual void flush() = 0;
  // Has the peer acknowledge what was just sent without its delayed ACK
  // (see Connection::ask_for_ack); nothing where the transport does so anyway.
  virtual void ask_for_ack() = 0;
  // Bytes queued and not yet taken by the socket, and the signal told when
  // that shrinks: stream writers wait above a bound.
  virtual std::size_t backlog() const = 0;
  virtual Signal& drained() = 0;

  // Ends the link politely (GoAway, CONNECTION_CLOSE), what is queued still
  // leaving; then the socket or the connection ids are given up. Idempotent.
  virtual void close() = 0;
};

}  // namespace tarnwick::p2p
