// A live libp2p connection: a byte stream (TCP, or a WebSocket: see
// p2p/transport/byte_stream.h) carrying Noise transport frames that carry a
// Yamux session, and the streams opened on it.
//
// Threading: everything runs on the node's strand; nothing here is safe to
// touch from another thread. Lifetime: a Connection is held by shared_ptr by
// its run() coroutine, by the swarm while it is open, by a write waiting on
// the socket, and by every Stream opened on it, so the session outlives the
// last stream handle. run() is its only coroutine; writes, the idle clock
// and periodic rounds wait on callbacks, so an idle connection stays small.
//
// Bounds: bytes waiting to be written are capped by pausing reads from the
// peer (above READ_PAUSE_BYTES) and by making stream writers wait (above
// WRITE_PAUSE_BYTES); received data is bounded by the Yamux windows and the
// swarm's stream buffer budget.
//
// Keep-alive: a connection with no reservation hold and no stream that counts
// for keep-alive is closed after idle_timeout. A stream counts only once its
// user says so (set_keep_alive(true)): the relay's own identify and ping
// traffic, and a peer's, must not hold a connection open or restart its clock.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/identity/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/noise/secure_channel.h"
#include "p2p/swarm/async.h"
#include "p2p/transport/byte_stream.h"
#include "p2p/yamux/session.h"

namespace tarnwick::p2p {

class Stream;
using ConnectionId = std::uint64_t;

// Whether a stream holds its connection open against the idle timeout.
enum class KeepAlive { No, Yes };

struct ConnectionInfo {
  ConnectionId id = 0;
  PeerId remote_peer;
  Bytes remote_public_key;  // the peer's PublicKey protobuf
  Multiaddr remote_addr;    // /ip4/a.b.c.d/tcp/port (/ws, /tls/ws) as seen on the socket
  Multiaddr local_addr;     // the address the peer reached us on
  std::optional<std::string> remote_ip;
  bool outbound = false;
  Transport transport = Transport::Tcp;
};

struct ConnectionConfig {
  std::chrono::seconds idle_timeout{120};
  YamuxConfig yamux;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static constexpr std::size_t READ_PAUSE_BYTES = 4 * 1024 * 1024;
  static constexpr std::size_t WRITE_PAUSE_BYTES = 1024 * 1024;

  Connection(std::shared_ptr<ByteStream> bytes, NoiseTransport transport, YamuxSession session, ConnectionInfo info,
             Bytes early_plaintext, ConnectionConfig config);
  ~Connection();

  const ConnectionInfo& info() const { return info_; }
  const PeerId& remote_peer() const { return info_.remote_peer; }
  bool is_open() const { return !closing_; }

  using InboundHandler = std::function<void(std::shared_ptr<Stream>)>;
  // Runs until the connection ends; inbound streams go to on_inbound.
  asio::awaitable<void> run(InboundHandler on_inbound);
  // Sends GoAway and closes. Safe to call more than once.
  void close();

  // An outbound stream that does not count for keep-alive, or null when the
  // connection is closing or full, or the stream buffer budget is spent.
  std::shared_ptr<Stream> open_stream();

  // Adds a Yamux Ping to the bytes being written now. Relayed data arrives
  // in pieces and leaves in as many sends; with Nagle's algorithm on, each
  // send after the first waits until the peer acknowledges the one before,
  // and a peer with nothing to answer yet acknowledges only after its
  // delayed ACK (~40 ms). The peer answers a Ping at once, and its answer
  // carries that acknowledgement.
  void ask_for_ack();

  // Holds the connection open regardless of streams (a relay reservation).
  void set_reserved(bool reserved);
  // Nothing holds it open: no reservation and no stream that counts.
  bool idle() const;
  // Told (on the strand) each time the connection becomes idle, from run()'s
  // start on, and each time it stops being idle; never once it is closing.
  void watch_idle(std::function<void(bool idle)> changed) { idle_watch_ = std::move(changed); }

  // Runs round() at once, then again interval after each round ends, for as
  // long as the connection is open and round() returns true. Between rounds
  // only a timer waits: an idle connection keeps no coroutine for it. A
  // round that throws is not run again; the exception goes to the reporter
  // given to report_failures_to (none: dropped).
  using Round = std::function<asio::awaitable<bool>(std::shared_ptr<Connection>)>;
  void repeat(SteadyClock::duration interval, Round round);
  void report_failures_to(std::function<void(std::exception_ptr)> report) { report_failure_ = std::move(report); }

 private:
  friend class Stream;

  void flush();
  void dispatch_events();
  void stream_gone(std::uint32_t id, bool counted);
  void keep_alive_changed();
  void schedule_write();
  void write_now();
  void write_done();
  void write_failed();
  void close_socket();
  struct Repeat;
  void run_round(std::shared_ptr<Repeat> repeat);
  void forget(const std::shared_ptr<Repeat>& repeat);
  std::size_t pending_write_bytes() const { return write_queue_.size() + in_flight_buf_.size(); }
  // A burst is out on the socket, waiting for it to take the rest.
  bool writing() const { return !in_flight_buf_.empty(); }

  std::shared_ptr<ByteStream> bytes_;
  NoiseTransport transport_;
  YamuxSession session_;
  ConnectionInfo info_;
  ConnectionConfig config_;
  Bytes early_plaintext_;
  std::map<std::uint32_t, Stream*> streams_;
  InboundHandler on_inbound_;
  std::function<void(std::exception_ptr)> report_failure_;

  Bytes write_queue_;
  Bytes in_flight_buf_;  // empty between bursts
  asio::steady_timer write_timer_;
  bool write_scheduled_ = false;
  Signal drain_signal_;  // the write queue shrank
  asio::steady_timer idle_timer_;
  std::optional<SteadyTime> idle_since_;  // set while idle and open
  std::function<void(bool)> idle_watch_;
  std::vector<std::shared_ptr<Repeat>> repeats_;

  bool closing_ = false;
  bool reserved_ = false;
  std::size_t keep_alive_streams_ = 0;
};

// A Yamux stream on a connection. Reads and writes wait on the strand;
// destroying the handle releases the stream (a reset unless both sides closed).
// A new stream does not count for keep-alive.
class Stream {
 public:
  Stream(std::shared_ptr<Connection> connection, std::uint32_t id);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint32_t id() const { return id_; }
  Connection& connection() { return *connection_; }

  enum class ReadResult { Data, Eof, Reset, Timeout };
  // Appends up to max bytes to out once any are available.
  asio::awaitable<ReadResult> read_some(Bytes& out, std::size_t max, SteadyTime deadline = NO_DEADLINE);
  // Writes everything, waiting for window and socket space; false on reset,
  // closed connection, our own FIN, or deadline.
  asio::awaitable<bool> write_all(ByteView data, SteadyTime deadline = NO_DEADLINE);
  // Bytes read past a protocol message, to be returned by the next reads.
  void unread(ByteView bytes);
  // Queues bytes to leave with this stream's next write (or FIN), or before
  // its user next waits for the peer's data, whichever comes first: an
  // answer sent on its own would sit behind Nagle's algorithm, waiting for
  // the peer's delayed ACK, when the next write follows it before the peer
  // has sent anything. Dropped if the stream is reset or released first.
  void write_later(ByteView bytes);

  // Sends FIN; with a Yamux Ping when the peer has closed its side already,
  // as nothing will answer this FIN (see reset()).
  void close_write();
  // Sends RST with a Yamux Ping (see Connection::ask_for_ack): nobody answers
  // a reset, and what the connection sends next must not wait for the
  // peer's delayed ACK of it. Releasing a stream that needs a reset does
  // the same.
  void reset();
  bool is_reset() const;
  // Whether this stream keeps its connection from idling out.
  void set_keep_alive(KeepAlive keep_alive);

 private:
  friend class Connection;
  void notify() { signal_.notify(); }
  // Hands what write_later() queued to the session.
  void send_held();

  std::shared_ptr<Connection> connection_;
  std::uint32_t id_;
  Signal signal_;
  Bytes prefix_;
  Bytes held_;  // from write_later(), not yet handed to the session
  KeepAlive keep_alive_ = KeepAlive::No;
};

}  // namespace tarnwick::p2p
