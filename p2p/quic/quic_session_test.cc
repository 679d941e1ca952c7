/*
 * Runs a client and a server QuicSession against each other in one thread, with vectors of
 * datagrams in place of sockets and a clock that moves only when pump() advances it. Pair owns
 * both ends: a test acts on one session, calls pump() until packets, acknowledgements and timers
 * have settled, then looks at the other session or at the events collected on the way. The tests
 * cover the mutual handshake, flow control on a large transfer, release right after close_write(),
 * the shared receive budget, and handshakes that the certificate checks must fail.
 */
#include "p2p/quic/quic_session.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

namespace tarnwick::p2p {
namespace {

// Loopback addresses that only label the path; no socket is bound to these ports. The lengths must
// be set as well, since a sockaddr is passed to ngtcp2 together with its size.
QuicPath path_between(std::uint16_t local_port, std::uint16_t remote_port) {
  QuicPath p;
  for (auto [addr, len, port] :
       {std::tuple{&p.local, &p.local_len, local_port}, std::tuple{&p.remote, &p.remote_len, remote_port}}) {
    addr->in.sin_family = AF_INET;
    addr->in.sin_port = htons(port);
    addr->in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *len = sizeof(ngtcp2_sockaddr_in);
  }
  return p;
}

// A client and the server it reaches, passing datagrams in memory.
struct Pair {
  // Declared before the sessions, which keep a reference to their identity: members are destroyed
  // in reverse order, so the keys outlive them.
  Ed25519KeyPair server_identity = Ed25519KeyPair::generate();
  Ed25519KeyPair client_identity = Ed25519KeyPair::generate();
  QuicPath client_path = path_between(5000, 4001);
  QuicPath server_path = path_between(4001, 5000);
  QuicTime now = QuicTime::clock::now();
  std::unique_ptr<QuicSession> client;
  std::unique_ptr<QuicSession> server;
  std::vector<QuicEvent> server_events, client_events;
  std::shared_ptr<BufferBudget> server_budget;

  // Without an explicit peer the client expects the server's real identity, so a Pair built
  // without arguments must succeed; passing another PeerId sets up a mismatch.
  explicit Pair(std::optional<PeerId> expected = std::nullopt, std::optional<LocalCertificate> client_cert = {}) {
    if (!expected) expected = PeerId::from_public_key(server_identity.public_key_proto());
    client = QuicSession::connect(client_path, client_identity, expected, {}, now, std::move(client_cert));
  }

  // The server comes into being with the first datagram: ngtcp2_accept() decodes the Initial's
  // header for accept(), and the same datagram is then fed in whole. server_budget is read at that
  // moment, so a test must set it before the first pump().
  void deliver_to_server(const Bytes& d) {
    if (!server) {
      ngtcp2_pkt_hd hd;
      ASSERT_EQ(ngtcp2_accept(&hd, d.data(), d.size()), 0);
      QuicServerParams params;
      params.reset_secret.fill(7);
      server = QuicSession::accept(hd, server_path, server_identity, params, {}, now, server_budget);
      ASSERT_TRUE(server);
    }
    server->on_datagram(server_path, d, now);
  }

  // Until neither side has had anything to send for 30 rounds, each of
  // which runs the timers due within 3 s (pacing, delayed ACKs and probes
  // wait for those); bounded.
  void pump() {
    int quiet = 0;
    for (int round = 0; round < 400 && quiet < 30; ++round) {
      now += std::chrono::milliseconds(1);
      // Both sides write before either receives, so an answer takes at least another round, like a
      // packet in flight.
      std::vector<Bytes> to_server, to_client;
      client->write_datagrams(now, to_server);
      if (server) server->write_datagrams(now, to_client);
      for (const auto& d : to_server) deliver_to_server(d);
      for (const auto& d : to_client) client->on_datagram(client_path, d, now);
      for (auto& e : client->take_events()) client_events.push_back(e);
      if (server)
        for (auto& e : server->take_events()) server_events.push_back(e);
      if (!to_server.empty() || !to_client.empty()) {
        quiet = 0;
        continue;
      }
      ++quiet;
      QuicTime next = client->expiry();
      if (server) next = std::min(next, server->expiry());
      // Keeps distant timers from firing: jumping ahead to the 30 s idle timeout would end a
      // connection that is merely quiet.
      if (next > now + std::chrono::milliseconds(3000)) continue;
      // expiry() may already lie in the past, and the clock must not run backwards.
      now = std::max(now, next);
      client->on_expiry(now);
      if (server) server->on_expiry(now);
    }
  }
};

bool saw(const std::vector<QuicEvent>& events, QuicEvent::Kind kind) {
  return std::any_of(events.begin(), events.end(), [&](const QuicEvent& e) { return e.kind == kind; });
}

TEST(QuicSession, HandshakeAuthenticatesBothPeersAndStreamsCarryBytes) {
  Pair p;
  p.pump();
  ASSERT_TRUE(p.server && p.server->handshake_done() && p.client->handshake_done());
  EXPECT_EQ(p.server->peer()->peer, PeerId::from_public_key(p.client_identity.public_key_proto()));
  EXPECT_EQ(p.client->peer()->peer, PeerId::from_public_key(p.server_identity.public_key_proto()));

  const auto id = p.client->open_stream();
  ASSERT_TRUE(id);
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(p.client->write(*id, hello), hello.size());
  p.client->close_write(*id);
  p.pump();
  ASSERT_TRUE(saw(p.server_events, QuicEvent::Kind::InboundStream));
  const auto inbound = p.server->accept_stream();
  ASSERT_EQ(inbound, id);
  Bytes got;
  p.server->read(*inbound, got, 100);
  EXPECT_EQ(got, hello);
  EXPECT_TRUE(p.server->stream_state(*inbound)->remote_closed);

  // A large answer passes the windows in several rounds of reads.
  const Bytes answer(600 * 1024, 0x5a);
  // 614400 bytes meet a send buffer and a stream window of 262144 each: write() takes a part,
  // pump() gets it acknowledged and read() hands the credit back, so at least three rounds are
  // needed.
  std::size_t written = 0;
  Bytes back;
  for (int round = 0; round < 200 && back.size() < answer.size(); ++round) {
    written += p.server->write(*inbound, ByteView(answer).subspan(written));
    if (written == answer.size()) p.server->close_write(*inbound);
    p.pump();
    p.client->read(*id, back, answer.size());
  }
  EXPECT_EQ(back, answer);
  EXPECT_TRUE(p.client->stream_state(*id)->remote_closed);
  EXPECT_EQ(p.client->buffered_bytes(), 0u);
}

TEST(QuicSession, ReleasedAfterCloseWriteItsBytesAndFinStillArrive) {
  // A handler (ping's, at the peer's FIN) writes its answer, closes and
  // returns at once: on Yamux the FIN is queued by then, here the bytes may
  // not even have left.
  Pair p;
  p.pump();
  ASSERT_TRUE(p.server && p.server->handshake_done());
  // Twice, so that the first one's end leaves the connection as it was.
  for (int round = 0; round < 2; ++round) {
    const auto id = p.client->open_stream();
    p.client->write(*id, Bytes{'h', 'i'});
    p.client->close_write(*id);
    p.pump();
    const auto inbound = p.server->accept_stream();
    ASSERT_TRUE(inbound);
    const Bytes answer(100 * 1024, 0x42);
    ASSERT_EQ(p.server->write(*inbound, answer), answer.size());
    p.server->close_write(*inbound);
    // Nothing of the answer has been pumped yet and the client's FIN is in, so release() must take
    // the path that keeps the stream until its bytes are out.
    p.server->release(*inbound);
    Bytes got;
    for (int pumps = 0; pumps < 100 && got.size() < answer.size(); ++pumps) {
      p.pump();
      p.client->read(*id, got, answer.size());
    }
    EXPECT_EQ(got, answer);
    const auto st = p.client->stream_state(*id);
    EXPECT_TRUE(st->remote_closed);
    EXPECT_FALSE(st->reset);
    p.client->release(*id);
  }
}

TEST(QuicSession, UnreadBytesAreChargedToTheBudgetAndStreamsRefusedWhenItIsShort) {
  Pair p;
  // While unused, 300 KiB covers one stream window of 256 KiB, so the first stream is admitted;
  // with 200 KiB unread only 100 KiB remain and the second is not.
  p.server_budget = std::make_shared<BufferBudget>(300 * 1024);
  p.pump();
  ASSERT_TRUE(p.server && p.server->handshake_done());
  const auto first = p.client->open_stream();
  const Bytes data(200 * 1024, 1);
  std::size_t written = 0;
  for (int round = 0; round < 100 && p.server->buffered_bytes() < data.size(); ++round) {
    written += p.client->write(*first, ByteView(data).subspan(written));
    p.pump();
  }
  EXPECT_EQ(p.server->buffered_bytes(), data.size());
  EXPECT_EQ(p.server_budget->used(), data.size());

  // Less than one stream window is left: the next stream is reset.
  const auto second = p.client->open_stream();
  p.client->write(*second, Bytes{'x'});
  p.pump();
  EXPECT_TRUE(p.client->stream_state(*second)->reset);
  EXPECT_EQ(p.server_budget->refusals(), 1u);

  // Reading gives the budget back.
  const auto inbound = p.server->accept_stream();
  ASSERT_EQ(inbound, first);
  Bytes got;
  p.server->read(*inbound, got, data.size());
  EXPECT_EQ(p.server_budget->used(), 0u);
}

// Self-signed and within its validity period, so that the missing libp2p extension is what the
// server has to object to.
LocalCertificate certificate_without_extension() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_init(&crt);
  const unsigned char serial[] = {0x01};
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(crt, now - 60);
  gnutls_x509_crt_set_expiration_time(crt, now + 3600);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_certificate_credentials_t raw;
  gnutls_certificate_allocate_credentials(&raw);
  gnutls_certificate_set_x509_key(raw, &crt, 1, key);
  // The credentials hold their own copies of certificate and key, so both handles can go.
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return LocalCertificate{TlsCredentials(raw), {}};
}

TEST(QuicSession, CertificateWithoutThePeerIsRefused) {
  Pair p(std::nullopt, certificate_without_extension());
  p.pump();
  // The server exists because the client's certificate comes only after the Initial that creates
  // it; the refusal then shows as a finished connection without a peer.
  ASSERT_TRUE(p.server);
  EXPECT_FALSE(p.server->handshake_done());
  EXPECT_FALSE(p.server->peer());
  EXPECT_FALSE(saw(p.server_events, QuicEvent::Kind::HandshakeDone));
  EXPECT_TRUE(p.server->is_over());
}

TEST(QuicSession, ClientRefusesAnotherServerThanExpected) {
  Pair p(PeerId::from_public_key(Ed25519KeyPair::generate().public_key_proto()));
  p.pump();
  EXPECT_FALSE(p.client->handshake_done());
  EXPECT_TRUE(p.client->is_over());
  EXPECT_FALSE(p.server && p.server->handshake_done());
}

}  // namespace
}  // namespace tarnwick::p2p
