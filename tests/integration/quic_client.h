// A QUIC peer for the black-box tests: the project's own QuicSession (the
// relay's QUIC code, client side) on a UDP socket bound to a loopback source
// address, driven by poll() until a bounded deadline. It can present any
// certificate, so tests can offer the relay ones that prove nothing.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "p2p/quic/quic_session.h"

namespace tarnwick::testing {

class QuicTestClient {
 public:
  // source: the loopback address to send from (e.g. "127.0.0.3").
  QuicTestClient(const std::string& source, unsigned short relay_port,
                 std::optional<p2p::LocalCertificate> certificate = std::nullopt);
  ~QuicTestClient();

  enum class Outcome { Connected, Closed, TimedOut };
  // Until the handshake is done on our side, the session ended, or `limit`.
  Outcome handshake(std::chrono::milliseconds limit);
  // Runs the session for `d` (answering, acknowledging); false if it ended.
  bool stay(std::chrono::milliseconds d);
  // Sends CONNECTION_CLOSE; the session is over.
  void close();
  const p2p::QuicSession& session() const { return *session_; }

 private:
  void send_pending();
  void receive_for(std::chrono::milliseconds d);

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_, relay_;
  p2p::Ed25519KeyPair identity_;
  std::unique_ptr<p2p::QuicSession> session_;
};

// A certificate that names no peer: self-signed, without the libp2p extension.
p2p::LocalCertificate certificate_without_peer();
// One whose extension is signed by identity, but over another key than the certificate's.
p2p::LocalCertificate certificate_signed_for_another_key(const p2p::Ed25519KeyPair& identity);

// The first datagram a fresh client sends (its Initial, 1200 bytes), each
// with new connection ids and keys.
std::vector<std::uint8_t> first_initial(unsigned short relay_port);

}  // namespace tarnwick::testing
