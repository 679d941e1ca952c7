#include "tests/integration/quic_client.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <poll.h>

#include <stdexcept>

#include "p2p/quic/quic_link.h"
#include "p2p/tls/signed_key.h"

namespace tarnwick::testing {

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using udp = asio::ip::udp;

// A P-256 certificate, self-signed. With an identity, it carries the libp2p
// extension signed by it: over the certificate's own key, or over another.
p2p::LocalCertificate make_test_certificate(const p2p::Ed25519KeyPair* identity, bool sign_other_key) {
  gnutls_x509_privkey_t key, other;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_privkey_init(&other);
  gnutls_x509_privkey_generate(other, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_init(&crt);
  const unsigned char serial[] = {0x01, 0x23};
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(crt, now - 600);
  gnutls_x509_crt_set_expiration_time(crt, now + 3600);
  if (identity) {
    // The key signed is the other one's: the signature holds, for the wrong key.
    gnutls_x509_crt_set_key(crt, sign_other_key ? other : key);
    gnutls_pubkey_t pub;
    gnutls_datum_t spki;
    gnutls_pubkey_init(&pub);
    gnutls_pubkey_import_x509(pub, crt, 0);
    gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki);
    const auto extension = p2p::make_signed_key(*identity, p2p::ByteView(spki.data, spki.size));
    gnutls_free(spki.data);
    gnutls_pubkey_deinit(pub);
    gnutls_x509_crt_set_extension_by_oid(crt, p2p::LIBP2P_EXTENSION_OID, extension.data(), extension.size(), 1);
  }
  gnutls_x509_crt_set_key(crt, key);
  if (gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) < 0) throw std::runtime_error("cannot sign");
  gnutls_certificate_credentials_t raw;
  gnutls_certificate_allocate_credentials(&raw);
  gnutls_certificate_set_x509_key(raw, &crt, 1, key);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  gnutls_x509_privkey_deinit(other);
  return p2p::LocalCertificate{p2p::TlsCredentials(raw), {}};
}

}  // namespace

p2p::LocalCertificate certificate_without_peer() { return make_test_certificate(nullptr, false); }

p2p::LocalCertificate certificate_signed_for_another_key(const p2p::Ed25519KeyPair& identity) {
  return make_test_certificate(&identity, true);
}

QuicTestClient::QuicTestClient(const std::string& source, unsigned short relay_port,
                               std::optional<p2p::LocalCertificate> certificate)
    : socket_(io_, udp::endpoint(asio::ip::make_address(source), 0)),
      relay_(asio::ip::make_address("127.0.0.1"), relay_port),
      identity_(p2p::Ed25519KeyPair::generate()) {
  socket_.non_blocking(true);
  local_ = socket_.local_endpoint();
  session_ = p2p::QuicSession::connect(p2p::quic_path(local_, relay_), identity_, std::nullopt, {}, Clock::now(),
                                       std::move(certificate));
  if (!session_) throw std::runtime_error("cannot make a QUIC client session");
}

QuicTestClient::~QuicTestClient() = default;

void QuicTestClient::send_pending() {
  std::vector<p2p::Bytes> out;
  session_->write_datagrams(Clock::now(), out);
  for (const auto& d : out) {
    boost::system::error_code ignored;
    socket_.send_to(asio::buffer(d), relay_, 0, ignored);
  }
}

// Reads and timers for d, or until the session ends.
void QuicTestClient::receive_for(std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  std::vector<std::uint8_t> buf(65536);
  while (Clock::now() < until && !session_->is_over()) {
    const auto next = std::min(until, session_->expiry());
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    pollfd p{socket_.native_handle(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<long>(0, std::min<long>(wait, 50))));
    boost::system::error_code ec;
    udp::endpoint from;
    while (true) {
      const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      session_->on_datagram(p2p::quic_path(local_, from), p2p::ByteView(buf.data(), n), Clock::now());
    }
    if (Clock::now() >= session_->expiry()) session_->on_expiry(Clock::now());
    send_pending();
  }
}

QuicTestClient::Outcome QuicTestClient::handshake(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  send_pending();
  while (Clock::now() < until) {
    receive_for(std::chrono::milliseconds(20));
    if (session_->is_over()) return Outcome::Closed;
    if (session_->handshake_done()) return Outcome::Connected;
  }
  return Outcome::TimedOut;
}

bool QuicTestClient::stay(std::chrono::milliseconds d) {
  receive_for(d);
  return !session_->is_over();
}

void QuicTestClient::close() {
  session_->close();
  send_pending();
}

std::vector<std::uint8_t> first_initial(unsigned short relay_port) {
  static const p2p::Ed25519KeyPair identity = p2p::Ed25519KeyPair::generate();
  const auto loopback = asio::ip::make_address("127.0.0.1");
  auto session = p2p::QuicSession::connect(p2p::quic_path(udp::endpoint(loopback, 40000),
                                                          udp::endpoint(loopback, relay_port)),
                                           identity, std::nullopt, {}, Clock::now());
  std::vector<p2p::Bytes> out;
  session->write_datagrams(Clock::now(), out);
  if (out.empty()) throw std::runtime_error("no Initial");
  return out.front();
}

}  // namespace tarnwick::testing
