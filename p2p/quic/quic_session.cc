/*
 * Runs one QUIC connection on ngtcp2 and GnuTLS without touching a socket or a timer. accept() and
 * connect() build the ngtcp2 connection first and then its TLS session; after that the caller
 * feeds in datagrams and expired timers, and collects what is to be sent from write_datagrams().
 * While it works, ngtcp2 calls into Callbacks, which update the stream map and emit events for the
 * caller. An ending passes through two flags: close_pending_ means a CONNECTION_CLOSE is still to
 * be written, and over_ means that nothing more is read or sent.
 */
#include "p2p/quic/quic_session.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tarnwick::p2p {

namespace {

constexpr std::string_view ALPN = "libp2p";
// TLS 1.3 only, the ciphers QUIC defines, no middlebox compatibility mode
// (QUIC has no middleboxes to fool).
constexpr const char* PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
// The listener parses short headers with its own constant of the same value; the two must change
// together.
constexpr std::size_t CID_BYTES = 16;
// 1500 bytes less 40 for the IPv6 header and 8 for the UDP header leave 1452.
constexpr std::size_t MAX_DATAGRAM = 1452;  // fits a 1500-byte MTU under IPv6

void random_bytes(std::uint8_t* out, std::size_t n, const ngtcp2_rand_ctx*) { randombytes_buf(out, n); }

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = CID_BYTES;
  randombytes_buf(cid.data, cid.datalen);
  return cid;
}

}  // namespace

// ngtcp2 reads no clock itself and compares only the timestamps it is given. The times passed to
// one session must therefore come from one clock, the same that expiry() is compared with.
ngtcp2_tstamp quic_timestamp(QuicTime t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// The result points into this QuicPath and copies no address, so it must not outlive the object.
// The casts are there because ngtcp2's address type has no const pointer.
ngtcp2_path QuicPath::path() const {
  return ngtcp2_path{{const_cast<ngtcp2_sockaddr*>(&local.sa), local_len},
                     {const_cast<ngtcp2_sockaddr*>(&remote.sa), remote_len},
                     nullptr};
}

namespace {
// accept() and connect() register the raw session pointer as user_data, so a session has to stay
// at one place in memory for as long as its connection exists.
QuicSession* self_of(void* user_data) { return static_cast<QuicSession*>(user_data); }
}  // namespace

// ngtcp2's callbacks, with access to the session's insides.
struct QuicSession::Callbacks {
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* s = self_of(user_data);
    // The verify function ran when the certificate arrived; a handshake
    // without one (a client that sent none) ends here.
    if (!s->peer_) return NGTCP2_ERR_CALLBACK_FAILURE;
    s->handshake_done_ = true;
    s->emit(QuicEvent::Kind::HandshakeDone);
    return 0;
  }
  static int stream_open(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
    auto* s = self_of(user_data);
    // Unidirectional streams get no entry; fill_params() grants the peer none.
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    // A stream is let in only if the budget could take a full window at this moment. With a window
    // of 256 KiB and 200 KiB available it is refused. Nothing is reserved here, so several streams
    // can pass on the same free space, and recv_stream_data() has to check again as bytes arrive.
    if (s->lease_.available() < s->config_.stream_window) {
      // Short of budget: refused as Yamux refuses, with a reset.
      s->lease_.note_refusal();
      ngtcp2_conn_shutdown_stream(conn, id, 0);
      return 0;
    }
    s->streams_.try_emplace(id);
    s->pending_inbound_.push_back(id);
    s->emit(QuicEvent::Kind::InboundStream, id);
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    auto* s = self_of(user_data);
    StreamData* st = s->find(id);
    if (!st || st->reset || st->released) {
      // Released by us already: take the bytes off the windows and drop them.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      // Dropped bytes still used up connection credit. Without giving it back, data nobody will
      // read would slowly close the window for the other streams.
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    // The windows bound this: ngtcp2 refuses data beyond the credit granted.
    if (!s->lease_.try_grow(len)) {
      // Within the window, past what the budget can hold.
      s->lease_.note_refusal();
      // These bytes are not stored either, so their credit is returned before the stream is reset.
      // Only this stream suffers from the shortage; the connection goes on.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      s->reset(id);
      s->emit(QuicEvent::Kind::Reset, id);
      return 0;
    }
    st->recv.insert(st->recv.end(), data, data + len);
    // The end of the stream can come with the last bytes or alone with a length of zero; both pass
    // through here and wake the reader.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->remote_fin = true;
    s->emit(QuicEvent::Kind::Readable, id);
    return 0;
  }
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user_data, void*) {
    auto* s = self_of(user_data);
    StreamData* st = s->find(id);
    if (!st) return 0;
    const std::uint64_t acked_end = offset + len;
    if (acked_end > st->send_base) {
      const std::size_t drop = static_cast<std::size_t>(
          std::min<std::uint64_t>(acked_end - st->send_base, st->send.size()));
      st->send.erase(st->send.begin(), st->send.begin() + static_cast<std::ptrdiff_t>(drop));
      st->send_base += drop;
      s->emit(QuicEvent::Kind::Writable, id);
    }
    return 0;
  }
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, void* user_data, void*) {
    auto* s = self_of(user_data);
    StreamData* st = s->find(id);
    if (!st) return 0;
    // A released stream has no reader left, so its entry can go at once. Otherwise the entry
    // stays, because recv may still hold bytes that have not been read.
    if (st->released) {
      s->streams_.erase(id);  // its last bytes are through: nobody waits for it
      return 0;
    }
    st->closed = true;
    // Closed before both sides finished: a reset in one direction at least.
    if (!(st->remote_fin && st->fin_sent)) st->reset = true;
    s->emit(st->reset ? QuicEvent::Kind::Reset : QuicEvent::Kind::Readable, id);
    return 0;
  }
  static int stream_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data, void*) {
    auto* s = self_of(user_data);
    StreamData* st = s->find(id);
    // Its side only: a stream we released still delivers our last bytes.
    if (st && st->released) return 0;
    if (st) {
      st->reset = true;
      s->emit(QuicEvent::Kind::Reset, id);
    }
    // A stream reset by the peer is reset by us too: nothing more to say on it.
    ngtcp2_conn_shutdown_stream(conn, id, 0);
    return 0;
  }
  static int stream_stop_sending(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, void* user_data, void*) {
    // A peer that no longer wants our data is treated as if it had reset the stream, so both
    // directions end together.
    return stream_reset(conn, id, 0, 0, user_data, nullptr);
  }
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
    auto* s = self_of(user_data);
    if (StreamData* st = s->find(id)) {
      // Makes the stream eligible again for write_datagrams(), which passes over blocked streams.
      st->blocked = false;
      s->emit(QuicEvent::Kind::Writable, id);
    }
    return 0;
  }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user_data) {
    auto* s = self_of(user_data);
    cid->datalen = cidlen;
    randombytes_buf(cid->data, cidlen);
    // The token depends only on the id and the secret. For an accepted session that is the
    // listener's secret, so the listener can still produce the token when the session is gone.
    if (ngtcp2_crypto_generate_stateless_reset_token(token, s->reset_secret_.data(), s->reset_secret_.size(), cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self_of(ref->user_data)->conn_; }
  static int verify_certificate(gnutls_session_t tls) {
    // The pointer stored in the TLS session is the conn_ref_ set in setup_tls(), not the session,
    // so one more step is needed. Returning non-zero makes GnuTLS abort the handshake.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(tls));
    return self_of(ref->user_data)->check_peer_certificate() ? 0 : -1;
  }
};

QuicSession::QuicSession(const Ed25519KeyPair& identity, std::optional<PeerId> expected, QuicConfig config)
    : identity_(identity), expected_(std::move(expected)), config_(config) {}

// Either handle can be null: accept() and connect() drop a half-built session when a step fails,
// and this then frees what was created.
QuicSession::~QuicSession() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

namespace {

// The two roles differ only at the start: a client sends the first Initial and may be answered
// with a Retry, while a server derives its first keys from the client's Initial.
ngtcp2_callbacks callbacks_for(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = random_bytes;
  return cb;
}

}  // namespace

// A macro because Callbacks is a nested type: its unqualified name is found inside accept() and
// connect(), which are members, but not in a free function such as callbacks_for().
#define TARNWICK_QUIC_APP_CALLBACKS(cb)                                \
  (cb).handshake_completed = Callbacks::handshake_completed;           \
  (cb).stream_open = Callbacks::stream_open;                           \
  (cb).recv_stream_data = Callbacks::recv_stream_data;                 \
  (cb).acked_stream_data_offset = Callbacks::acked_stream_data_offset; \
  (cb).stream_close = Callbacks::stream_close;                         \
  (cb).stream_reset = Callbacks::stream_reset;                         \
  (cb).stream_stop_sending = Callbacks::stream_stop_sending;           \
  (cb).extend_max_stream_data = Callbacks::extend_max_stream_data;     \
  (cb).get_new_connection_id = Callbacks::get_new_connection_id

namespace {

void fill_settings(ngtcp2_settings& settings, const QuicConfig& config, QuicTime now) {
  ngtcp2_settings_default(&settings);
  // Sets the connection's starting time, against which its timeouts are measured, so it has to be
  // on the same clock as later calls.
  settings.initial_ts = quic_timestamp(now);
  settings.max_tx_udp_payload_size = MAX_DATAGRAM;
  // Windows stay where they start: auto-tuning would let one peer's
  // buffers grow past what the relay budgets for it.
  settings.max_window = config.connection_window;
  settings.max_stream_window = config.stream_window;
  settings.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(config.handshake_timeout).count();
}

void fill_params(ngtcp2_transport_params& params, const QuicConfig& config) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = config.max_streams;
  params.initial_max_streams_uni = 0;
  // Local and remote here mean who opened the stream. Both get the same window, so data received
  // on either kind is bounded alike.
  params.initial_max_stream_data_bidi_local = config.stream_window;
  params.initial_max_stream_data_bidi_remote = config.stream_window;
  params.initial_max_data = config.connection_window;
  params.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(config.idle_timeout).count();
  params.active_connection_id_limit = 4;
  params.disable_active_migration = 0;
}

}  // namespace

std::unique_ptr<QuicSession> QuicSession::accept(const ngtcp2_pkt_hd& initial, const QuicPath& path,
                                                 const Ed25519KeyPair& identity, const QuicServerParams& server,
                                                 QuicConfig config, QuicTime now,
                                                 std::shared_ptr<BufferBudget> budget) {
  std::unique_ptr<QuicSession> s(new QuicSession(identity, std::nullopt, config));
  s->lease_ = BufferLease(std::move(budget));
  s->reset_secret_ = server.reset_secret;
  ngtcp2_callbacks cb = callbacks_for(true);
  TARNWICK_QUIC_APP_CALLBACKS(cb);
  ngtcp2_settings settings;
  fill_settings(settings, config, now);
  // ngtcp2 takes a non-empty token as proof of the client's address and lifts its limit on what it
  // sends there. Pass only a verified token; the listener empties the field for others.
  settings.token = initial.token;
  ngtcp2_transport_params params;
  fill_params(params, config);
  // The client checks that the server names the destination id of its very first Initial. Without
  // a Retry that is initial.dcid. After one, initial.dcid is the id from the Retry, so the first
  // id has to come from the token.
  params.original_dcid = server.original_dcid ? *server.original_dcid : initial.dcid;
  if (server.retry_scid) {
    params.retry_scid = *server.retry_scid;
    params.retry_scid_present = 1;
  }
  const ngtcp2_cid scid = random_cid();
  // The first id needs its reset token here, in the transport parameters; later ids get theirs in
  // get_new_connection_id().
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, s->reset_secret_.data(),
                                                   s->reset_secret_.size(), &scid) != 0)
    return nullptr;
  params.stateless_reset_token_present = 1;
  const ngtcp2_path p = path.path();
  if (ngtcp2_conn_server_new(&s->conn_, &initial.scid, &scid, &p, initial.version, &cb, &settings, &params, nullptr,
                             s.get()) != 0)
    return nullptr;
  if (!s->setup_tls(true, std::nullopt, now)) return nullptr;
  return s;
}

std::unique_ptr<QuicSession> QuicSession::connect(const QuicPath& path, const Ed25519KeyPair& identity,
                                                  std::optional<PeerId> expected, QuicConfig config, QuicTime now,
                                                  std::optional<LocalCertificate> certificate) {
  std::unique_ptr<QuicSession> s(new QuicSession(identity, std::move(expected), config));
  // No listener shares this secret, so the reset tokens of a client session are tied to this one
  // object.
  randombytes_buf(s->reset_secret_.data(), s->reset_secret_.size());
  ngtcp2_callbacks cb = callbacks_for(false);
  TARNWICK_QUIC_APP_CALLBACKS(cb);
  ngtcp2_settings settings;
  fill_settings(settings, config, now);
  ngtcp2_transport_params params;
  fill_params(params, config);
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_path p = path.path();
  // The destination id is a random placeholder that the server's own choice replaces during the
  // handshake. &s->conn_ is filled in before setup_tls(), which attaches the TLS session to it.
  if (ngtcp2_conn_client_new(&s->conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             s.get()) != 0)
    return nullptr;
  if (!s->setup_tls(false, std::move(certificate), now)) return nullptr;
  return s;
}

#undef TARNWICK_QUIC_APP_CALLBACKS

// Needs conn_ to exist already. A failure returns false at once and leaves the clean-up to the
// destructor. A certificate passed in is used as it is; otherwise one is made from identity_.
bool QuicSession::setup_tls(bool server, std::optional<LocalCertificate> certificate, QuicTime) {
  if (certificate) {
    certificate_ = std::move(*certificate);
  } else {
    auto made = make_certificate(identity_, std::chrono::system_clock::now());
    if (!made) return false;
    certificate_ = std::move(*made);
  }
  // QUIC has no EndOfEarlyData message, so GnuTLS is told not to use it.
  if (gnutls_init(&tls_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
  if (gnutls_priority_set_direct(tls_, PRIORITY, nullptr) != 0) return false;
  if (server ? ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0
             : ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0)
    return false;
  // ngtcp2's TLS helpers find the connection through this reference. It is a member because GnuTLS
  // keeps the pointer for the life of the session.
  conn_ref_.get_conn = Callbacks::get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, certificate_.credentials.get()) != 0) return false;
  // A client is not asked for a certificate by default, but here the certificate is what
  // identifies the peer, in both directions.
  if (server) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(tls_, Callbacks::verify_certificate);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN.data())),
                      static_cast<unsigned int>(ALPN.size())};
  // Mandatory, so a peer that offers no common protocol fails the handshake instead of going on
  // without one.
  if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return true;
}

// One certificate, proving a peer (the expected one, for a client).
bool QuicSession::check_peer_certificate() {
  unsigned int count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(tls_, &count);
  // A chain of two or more is refused as well, not only a missing certificate.
  if (!chain || count != 1) return false;
  auto peer = verify_certificate(ByteView(chain[0].data, chain[0].size), std::chrono::system_clock::now());
  // peer_ is set only after both checks pass, since handshake_completed() takes a set peer_ as
  // proof. An accepted session has no expected_ and takes any peer whose certificate verifies.
  if (!peer || (expected_ && peer->peer != *expected_)) return false;
  peer_ = std::move(peer);
  return true;
}

// The first cause wins: once a close is pending or the session is over, later errors do not
// replace it.
void QuicSession::fail(int liberr) {
  if (over_ || close_pending_) return;
  close_pending_ = true;
  close_error_ = liberr;
}

bool QuicSession::on_datagram(const QuicPath& path, ByteView datagram, QuicTime now) {
  if (over_) return false;
  const ngtcp2_path p = path.path();
  const ngtcp2_pkt_info pi{};
  const int rc = ngtcp2_conn_read_pkt(conn_, &p, &pi, datagram.data(), datagram.size(), quic_timestamp(now));
  if (rc == 0) return true;
  // The peer has closed, or the connection is to be dropped silently, so there is nothing left to
  // write. Other errors go through fail() and are reported to the peer.
  if (rc == NGTCP2_ERR_DRAINING || rc == NGTCP2_ERR_CLOSING || rc == NGTCP2_ERR_DROP_CONN) {
    over_ = true;
    emit(QuicEvent::Kind::Closed);
    return false;
  }
  fail(rc);
  return true;  // the CONNECTION_CLOSE is still to be written
}

// Appends to out and keeps what is already there. The result is false once the session is over,
// but out can then still hold a final datagram to send.
bool QuicSession::write_datagrams(QuicTime now, std::vector<Bytes>& out) {
  if (over_) return false;
  const ngtcp2_tstamp ts = quic_timestamp(now);
  Bytes buf(MAX_DATAGRAM);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  if (close_pending_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // After a plain close() there is no stored error, and the default, which reports no error,
    // goes out.
    if (close_error_) ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, *close_error_, nullptr, 0);
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, ts);
    if (n > 0) out.emplace_back(buf.begin(), buf.begin() + n);
    // Set even if no packet could be written, so the close is tried once and Closed is emitted
    // once.
    over_ = true;
    emit(QuicEvent::Kind::Closed);
    return false;
  }
  // Streams with something to send, in id order; each gets what the windows allow.
  auto next_stream = [this]() -> std::pair<std::int64_t, StreamData*> {
    for (auto& [id, st] : streams_) {
      if (st.reset || st.closed || st.blocked) continue;
      // send_base is the stream offset of the first byte in send. With send_base 100, 50 bytes
      // held and sent at 130, the end is 150 and 20 bytes are still to go.
      const bool data = st.sent < st.send_base + st.send.size();
      const bool fin = st.local_fin && !st.fin_sent;
      if (data || fin) return {id, &st};
    }
    return {-1, nullptr};
  };
  for (int packets = 0; packets < 64; ++packets) {
    auto [id, st] = next_stream();
    ngtcp2_vec vec{};
    std::size_t vcnt = 0;
    // Lets ngtcp2 keep a packet open for frames of further streams. When no stream is left, the
    // call with id -1 completes it.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (st) {
      const std::size_t from = static_cast<std::size_t>(st->sent - st->send_base);
      vec.base = st->send.data() + from;
      vec.len = st->send.size() - from;
      vcnt = vec.len > 0 ? 1 : 0;
      if (st->local_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize consumed = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &consumed, flags, id,
                                             vcnt ? &vec : nullptr, vcnt, ts);
    // consumed stays -1 when no stream frame was written. Zero is a real result: a FIN without
    // data, which must still set fin_sent, or the stream would be chosen again.
    if (st && consumed >= 0) {
      st->sent += static_cast<std::uint64_t>(consumed);
      if (st->local_fin && st->sent == st->send_base + st->send.size()) st->fin_sent = true;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // Takes the stream out of next_stream(), so the loop moves on to others instead of choosing
      // it again.
      if (st) st->blocked = true;
      continue;
    }
    if (n < 0) {
      fail(static_cast<int>(n));
      // Recurses once: fail() has set close_pending_, so the call takes the closing branch.
      // Packets already in out stay ahead of the close.
      return write_datagrams(now, out);
    }
    // Nothing more may go out now, either for lack of data or because congestion control or pacing
    // holds it back.
    if (n == 0) break;
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  // Flow-control blocks are retried on the next credit (extend_max_stream_data).
  return true;
}

QuicTime QuicSession::expiry() const {
  const ngtcp2_tstamp t = ngtcp2_conn_get_expiry(conn_);
  // ngtcp2's value for no timer. Converted like the others it would become -1 ns, a time long
  // past, and the timer would fire at once.
  if (t == UINT64_MAX) return QuicTime::max();
  return QuicTime(std::chrono::duration_cast<QuicTime::duration>(std::chrono::nanoseconds(t)));
}

bool QuicSession::on_expiry(QuicTime now) {
  if (over_) return false;
  const int rc = ngtcp2_conn_handle_expiry(conn_, quic_timestamp(now));
  if (rc == 0) return true;
  // Idle or handshake timeout: nothing to tell a peer that has gone quiet.
  over_ = true;
  emit(QuicEvent::Kind::Closed);
  return false;
}

void QuicSession::close() {
  // Only marks the session; the caller must still call write_datagrams() to get the closing
  // packet. An error stored earlier by fail() is kept.
  if (!over_) close_pending_ = true;
}

std::vector<ngtcp2_cid> QuicSession::local_ids() const {
  std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
  // Trims the list to the number of ids actually written.
  ids.resize(ngtcp2_conn_get_scid(conn_, ids.data()));
  return ids;
}

}  // namespace tarnwick::p2p
