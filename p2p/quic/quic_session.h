// One QUIC v1 connection (RFC 9000) without sockets: ngtcp2 runs the
// transport, GnuTLS the TLS 1.3 handshake with libp2p's certificates
// (p2p/tls/certificate.h). Feed it the datagrams that arrive for it and the
// time; it gives the datagrams to send and the time it next wants to be
// woken (expiry()).
//
// Handshake: ALPN "libp2p" (mandatory), TLS 1.3 only, no 0-RTT, a fresh
// certificate per connection. Both sides require the other's certificate and
// verify it when it arrives; a certificate that proves no peer (or, for a
// client, another peer than expected) fails the handshake, and the
// connection ends with a CONNECTION_CLOSE. peer() is set from then on.
//
// Streams: bidirectional ones only (each is one libp2p stream); the peer may
// open max_streams at once, each with stream_window bytes of receive window
// and the connection connection_window in total, so what is buffered for
// reading is bounded by those windows. What a writer hands over is kept
// until the peer acknowledges it, at most send_buffer bytes per stream:
// write() takes less when that is full. Unidirectional streams the peer opens
// are refused (max 0).
//
// With a shared BufferBudget (p2p/yamux/buffer_budget.h), bytes received and
// not yet read are charged to it, as Yamux sessions' are: while less than one
// stream window of it is left, new inbound streams are reset; data the budget
// cannot hold resets its stream. Each is reported to the budget.
//
// Events accumulate until take_events(), as in a Yamux session.
//
// Threading: one thread (the node's strand) at a time. Not copyable.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/identity/keys.h"
#include "p2p/tls/certificate.h"
#include "p2p/yamux/buffer_budget.h"

namespace tarnwick::p2p {

using QuicTime = std::chrono::steady_clock::time_point;

struct QuicConfig {
  std::size_t max_streams = 128;
  std::uint64_t stream_window = 256 * 1024;
  std::uint64_t connection_window = 1024 * 1024;
  std::size_t send_buffer = 256 * 1024;
  std::chrono::seconds idle_timeout{30};
  std::chrono::seconds handshake_timeout{10};
};

// A UDP path as ngtcp2 wants it: both ends as sockaddr.
struct QuicPath {
  ngtcp2_sockaddr_union local{};
  ngtcp2_socklen local_len = 0;
  ngtcp2_sockaddr_union remote{};
  ngtcp2_socklen remote_len = 0;
  ngtcp2_path path() const;
};

// What the server needs beyond the packet: the token secrets and whether
// (and which) Retry validated the address.
struct QuicServerParams {
  std::array<std::uint8_t, 32> reset_secret{};  // stateless reset tokens
  std::optional<ngtcp2_cid> original_dcid;      // set after a valid Retry token
  std::optional<ngtcp2_cid> retry_scid;         // the SCID our Retry used
};

struct QuicStreamState {
  std::size_t readable = 0;
  bool remote_closed = false;  // FIN received and everything before it is buffered
  bool local_closed = false;
  bool reset = false;
  std::size_t writable = 0;  // what write() takes now
};

struct QuicEvent {
  enum class Kind { HandshakeDone, InboundStream, Readable, Writable, Reset, Closed };
  Kind kind;
  std::int64_t stream_id = -1;
};

class QuicSession {
 public:
  // A server connection for the client's first Initial packet (its header
  // decoded by ngtcp2_accept). nullopt when ngtcp2 or GnuTLS refuse it.
  static std::unique_ptr<QuicSession> accept(const ngtcp2_pkt_hd& initial, const QuicPath& path,
                                             const Ed25519KeyPair& identity, const QuicServerParams& server,
                                             QuicConfig config, QuicTime now,
                                             std::shared_ptr<BufferBudget> budget = nullptr);
  // A client connection; expected: the peer it must be (none: any).
  static std::unique_ptr<QuicSession> connect(const QuicPath& path, const Ed25519KeyPair& identity,
                                              std::optional<PeerId> expected, QuicConfig config, QuicTime now,
                                              std::optional<LocalCertificate> certificate = std::nullopt);
  ~QuicSession();
  QuicSession(const QuicSession&) = delete;
  QuicSession& operator=(const QuicSession&) = delete;

  // False once the connection is over (closed, failed, or drained).
  bool on_datagram(const QuicPath& path, ByteView datagram, QuicTime now);
  // Appends each datagram to send to out; false once the connection is over.
  bool write_datagrams(QuicTime now, std::vector<Bytes>& out);
  QuicTime expiry() const;
  // False once the connection is over (idle, handshake timeout, loss).
  bool on_expiry(QuicTime now);
  // Ends the connection with CONNECTION_CLOSE (no error), which goes out
  // with the next write_datagrams(); nothing is sent after it.
  void close();
  bool is_over() const { return over_; }

  bool handshake_done() const { return handshake_done_; }
  const std::optional<CertifiedPeer>& peer() const { return peer_; }
  // The connection ids this end uses (the listener routes by them).
  std::vector<ngtcp2_cid> local_ids() const;

  std::vector<QuicEvent> take_events() { return std::move(events_); }

  std::optional<std::int64_t> open_stream();
  std::optional<std::int64_t> accept_stream();
  std::size_t write(std::int64_t id, ByteView data);
  std::size_t read(std::int64_t id, Bytes& out, std::size_t max);
  void close_write(std::int64_t id);
  void reset(std::int64_t id);
  // The caller is done. Once both sides have finished (close_write() and
  // the peer's FIN), what was written and our FIN still leave; otherwise
  // the stream is reset.
  void release(std::int64_t id);
  std::optional<QuicStreamState> stream_state(std::int64_t id) const;
  std::size_t buffered_bytes() const { return lease_.held(); }

 private:
  struct StreamData {
    Bytes recv;  // received, not yet read
    std::size_t recv_offset = 0;
    bool remote_fin = false;
    Bytes send;                   // handed over, not yet acknowledged (from send_base)
    std::uint64_t send_base = 0;  // stream offset of send[0]
    std::uint64_t sent = 0;       // stream offset handed to ngtcp2
    bool local_fin = false;       // close_write() asked
    bool fin_sent = false;
    bool reset = false;
    bool closed = false;    // ngtcp2 is done with it
    bool blocked = false;   // flow control: wait for more credit
    bool released = false;  // the user is gone; its last bytes and FIN still go
    std::size_t readable() const { return recv.size() - recv_offset; }
  };
  struct Callbacks;
  QuicSession(const Ed25519KeyPair& identity, std::optional<PeerId> expected, QuicConfig config);
  bool setup_tls(bool server, std::optional<LocalCertificate> certificate, QuicTime now);
  bool check_peer_certificate();
  void fail(int liberr);
  StreamData* find(std::int64_t id);
  const StreamData* find(std::int64_t id) const;
  void emit(QuicEvent::Kind kind, std::int64_t id = -1) { events_.push_back({kind, id}); }

  const Ed25519KeyPair& identity_;
  std::optional<PeerId> expected_;
  QuicConfig config_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  LocalCertificate certificate_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::array<std::uint8_t, 32> reset_secret_{};
  std::map<std::int64_t, StreamData> streams_;
  std::vector<std::int64_t> pending_inbound_;
  std::vector<QuicEvent> events_;
  std::optional<CertifiedPeer> peer_;
  BufferLease lease_;
  bool handshake_done_ = false;
  bool over_ = false;
  bool close_pending_ = false;
  std::optional<int> close_error_;  // liberr to report, when the close is ours
};

ngtcp2_tstamp quic_timestamp(QuicTime t);

}  // namespace tarnwick::p2p
