// A live libp2p connection: its link (Noise and Yamux over a byte stream, or
// a QUIC connection: see p2p/swarm/connection_link.h), and the streams
// opened on it.
//
// Threading: everything runs on the node's strand; nothing here is safe to
// touch from another thread. Lifetime: a Connection is held by shared_ptr by
// its run() coroutine, by the swarm while it is open, and by every Stream
// opened on it, so the link outlives the last stream handle. run() is its
// only coroutine; the idle clock and periodic rounds wait on callbacks, so
// an idle connection stays small.
//
// Bounds: stream writers wait while the link holds more than
// WRITE_PAUSE_BYTES unsent; the link bounds the rest (its header says how).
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
#include "p2p/swarm/async.h"
#include "p2p/swarm/connection_link.h"
#include "p2p/transport/transport.h"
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
  Multiaddr remote_addr;    // /ip4/a.b.c.d/tcp/port (/ws, /tls/ws; /udp/port/quic-v1) as seen on the socket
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
  static constexpr std::size_t WRITE_PAUSE_BYTES = 1024 * 1024;

  Connection(std::shared_ptr<ConnectionLink> link, ConnectionInfo info, ConnectionConfig config);
  ~Connection();

  const ConnectionInfo& info() const { return info_; }
  const PeerId& remote_peer() const { return info_.remote_peer; }
  bool is_open() const { return !closing_; }

  using InboundHandler = std::function<void(std::shared_ptr<Stream>)>;
  // Runs until the connection ends; inbound streams go to on_inbound.
  asio::awaitable<void> run(InboundHandler on_inbound);
  // Ends the link politely and closes. Safe to call more than once.
  void close();

  // An outbound stream that does not count for keep-alive, or null when the
  // connection is closing or full, or the stream buffer budget is spent.
  std::shared_ptr<Stream> open_stream();

  // Over Yamux: adds a Ping to the bytes being written now. Relayed data arrives
  // in pieces and leaves in as many sends; with Nagle's algorithm on, each
  // send after the first waits until the peer acknowledges the one before,
  // and a peer with nothing to answer yet acknowledges only after its
  // delayed ACK (~40 ms). The peer answers a Ping at once, and its answer
  // carries that acknowledgement. (QUIC acknowledges promptly by itself.)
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

  void dispatch_events();
  void stream_gone(std::uint32_t id, bool counted);
  void keep_alive_changed();
  struct Repeat;
  void run_round(std::shared_ptr<Repeat> repeat);
  void forget(const std::shared_ptr<Repeat>& repeat);

  std::shared_ptr<ConnectionLink> link_;
  ConnectionInfo info_;
  ConnectionConfig config_;
  std::map<std::uint32_t, Stream*> streams_;
  InboundHandler on_inbound_;
  std::function<void(std::exception_ptr)> report_failure_;

  asio::steady_timer idle_timer_;
  std::optional<SteadyTime> idle_since_;  // set while idle and open
  std::function<void(bool)> idle_watch_;
  std::vector<std::shared_ptr<Repeat>> repeats_;

  bool closing_ = false;
  bool reserved_ = false;
  std::size_t keep_alive_streams_ = 0;
};

// A stream on a connection. Reads and writes wait on the strand;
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

  // Sends FIN (over Yamux with a Ping when the peer has closed its side
  // already, as nothing will answer this FIN: see reset()).
  void close_write();
  // Resets the stream (over Yamux with a Ping, see Connection::ask_for_ack:
  // nobody answers a reset, and what the connection sends next must not
  // wait for the peer's delayed ACK of it). Releasing a stream that needs a
  // reset does the same.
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
