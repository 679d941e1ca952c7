// The relay's QUIC listener through the real binary, with the project's own
// QUIC client as the peer (tests/integration/quic_client.h): certificates
// that prove no peer are refused, and floods of Initials from one address
// and from many neither keep a fresh peer out nor get more than three times
// their bytes back. (js-libp2p peers over QUIC: tests/interop/test/quic.test.mjs.)
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "tests/integration/metrics_scrape.h"
#include "tests/integration/quic_client.h"
#include "tests/integration/relay_process.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using udp = asio::ip::udp;

struct QuicRelay {
  unsigned short port = free_port();
  RelayProcess relay;
  unsigned short metrics = 0;
  explicit QuicRelay(std::vector<std::string> more_args = {})
      : relay({.args = with_listener(port, std::move(more_args))}) {
    EXPECT_TRUE(relay.wait_for_log("libp2p relay listening on")) << relay.stdout_text();
    metrics = metrics_port_from_log(relay);
  }
  static std::vector<std::string> with_listener(unsigned short port, std::vector<std::string> args) {
    args.insert(args.end(), {"--p2p-listen", fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", port), "--metrics-listen",
                             "127.0.0.1:0"});
    return args;
  }
  double quic_connections() const {
    return scrape_metrics(metrics).value("tarnwick_relay_p2p_connections", {{"transport", "quic"}});
  }
};

TEST(QuicListener, CertificatesThatProveNoPeerAreRefused) {
  QuicRelay r;
  const auto identity = p2p::Ed25519KeyPair::generate();
  struct Case {
    const char* why;
    std::optional<p2p::LocalCertificate> certificate;
    bool accepted;
  };
  // The accepted one last: its connection stays open until the test ends.
  Case cases[] = {
      {"no libp2p extension", certificate_without_peer(), false},
      {"the extension signed over another key", certificate_signed_for_another_key(identity), false},
      {"a libp2p certificate", std::nullopt, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    QuicTestClient client("127.0.0.1", r.port, std::move(c.certificate));
    // TLS 1.3: the client finishes before the server has checked its certificate.
    const auto outcome = client.handshake(3s);
    ASSERT_NE(outcome, QuicTestClient::Outcome::TimedOut);
    // A refused client is told so at once; an accepted one stays.
    EXPECT_EQ(client.stay(1500ms), c.accepted);
    EXPECT_EQ(r.quic_connections(), c.accepted ? 1 : 0);
  }
}

TEST(QuicListener, FloodsOfInitialsNeitherKeepAFreshPeerOutNorGetAmplified) {
  QuicRelay r;
  const udp::endpoint relay(asio::ip::make_address("127.0.0.1"), r.port);
  asio::io_context io;
  // 10,000 Initials from one address, and 20 from each of 17 more.
  struct Flooder {
    udp::socket socket;
    std::size_t sent = 0, received = 0;
  };
  std::vector<std::unique_ptr<Flooder>> flooders;
  for (int i = 0; i < 18; ++i) {
    const auto source = asio::ip::make_address(fmt::format("127.0.1.{}", i + 1));
    flooders.push_back(std::make_unique<Flooder>(Flooder{udp::socket(io, udp::endpoint(source, 0))}));
    flooders.back()->socket.non_blocking(true);
  }
  std::vector<std::uint8_t> buf(65536);
  auto drain = [&] {
    for (auto& f : flooders) {
      boost::system::error_code ec;
      udp::endpoint from;
      while (true) {
        const std::size_t n = f->socket.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        f->received += n;
      }
    }
  };
  for (int i = 0; i < 10000 + 17 * 20; ++i) {
    Flooder& f = i < 10000 ? *flooders[0] : *flooders[1 + (i - 10000) % 17];
    const auto initial = first_initial(r.port);
    boost::system::error_code ec;
    f.socket.send_to(asio::buffer(initial), relay, 0, ec);
    if (!ec) f.sent += initial.size();
    if (i % 64 == 0) drain();
  }

  const auto start = std::chrono::steady_clock::now();
  QuicTestClient fresh("127.0.0.3", r.port);
  ASSERT_EQ(fresh.handshake(3s), QuicTestClient::Outcome::Connected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(fresh.stay(300ms));

  // What the relay answered (Retries, and the handshakes it started, with
  // their retransmissions) stays within three times what each address sent.
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(100ms);
    drain();
  }
  for (std::size_t i = 0; i < flooders.size(); ++i) {
    SCOPED_TRACE(fmt::format("flooder {}", i));
    EXPECT_GT(flooders[i]->received, 0u);  // answered: Retries at least
    EXPECT_LE(flooders[i]->received, 3 * flooders[i]->sent);
  }
}

TEST(QuicListener, ConnectionsCountAgainstTheSameLimitsPerAddressAsOnTcp) {
  QuicRelay r({"--p2p-max-conns-per-ip", "2"});
  // At its address's limit a newcomer from there is refused (its Initial
  // gets no answer); connections from there and from elsewhere stay.
  QuicTestClient other("127.0.0.7", r.port);
  ASSERT_EQ(other.handshake(3s), QuicTestClient::Outcome::Connected);
  QuicTestClient first("127.0.0.6", r.port);
  ASSERT_EQ(first.handshake(3s), QuicTestClient::Outcome::Connected);
  QuicTestClient second("127.0.0.6", r.port);
  ASSERT_EQ(second.handshake(3s), QuicTestClient::Outcome::Connected);
  EXPECT_TRUE(first.stay(300ms) && second.stay(300ms));
  QuicTestClient third("127.0.0.6", r.port);
  EXPECT_EQ(third.handshake(1500ms), QuicTestClient::Outcome::TimedOut);
  EXPECT_TRUE(first.stay(100ms) && second.stay(100ms) && other.stay(100ms));
  EXPECT_EQ(r.quic_connections(), 3);
  // A slot given back lets the next one in (a peer that vanishes without a
  // word gives its slot back at the idle timeout; this one says goodbye).
  first.close();
  std::this_thread::sleep_for(200ms);
  QuicTestClient fourth("127.0.0.6", r.port);
  EXPECT_EQ(fourth.handshake(3s), QuicTestClient::Outcome::Connected);
  EXPECT_TRUE(fourth.stay(300ms));  // the relay's side finishes after the client's
  EXPECT_EQ(r.quic_connections(), 3);
}

TEST(QuicListener, APacketForAConnectionItDoesNotKnowGetsAShorterStatelessReset) {
  QuicRelay r;
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.4"), 0));
  const udp::endpoint relay(asio::ip::make_address("127.0.0.1"), r.port);
  // Short header (0x40: fixed bit), a 16-byte connection id the relay never
  // issued, then what would be a packet number and its protected payload.
  std::vector<std::uint8_t> packet(80, 0x5a);
  packet[0] = 0x41;
  for (std::size_t i = 1; i <= 16; ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> reply(2048);
  for (const std::size_t size : {std::size_t{80}, std::size_t{44}}) {
    SCOPED_TRACE(size);
    socket.send_to(asio::buffer(packet.data(), size), relay);
    pollfd p{socket.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    const std::size_t n = socket.receive(asio::buffer(reply));
    EXPECT_LT(n, size);                // never as large as what it answers
    EXPECT_GE(n, 21u);                 // the shortest reset RFC 9000 allows a peer to recognise
    EXPECT_EQ(reply[0] & 0xc0, 0x40);  // looks like a short-header packet
  }
  // Too short to be answered without becoming a loop of resets: dropped.
  socket.send_to(asio::buffer(packet.data(), 30), relay);
  pollfd p{socket.native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 500), 0);
}

}  // namespace
}  // namespace tarnwick::testing
