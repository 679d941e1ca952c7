// --trusted-proxy through the real binary: behind a real nginx (which sets
// X-Forwarded-For, as the README's snippet does) two clients are counted
// apart and a forged X-Forwarded-For counts for nothing, the balancer's
// pooled connections are not held to the per-address connection limit, and
// a PROXY protocol v2 header written on a raw socket names the client on the
// HTTP port and on the libp2p port (TCP and WebSocket listeners), from a
// trusted peer only. Loopback
// addresses stand for the hosts: nginx reaches the relay from 127.0.0.1.
#include "proxy/proxy_header.h"
#include "tests/integration/nginx_process.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string vault_id(unsigned n) { return fmt::format("7a6b5c4d-3e2f-4a1b-9c8d-{:012x}", n); }

// A registration of vault `n` as `client` sends it: through `port`, from
// `source`, with these extra headers.
HttpReply register_from(unsigned short port, const std::string& source, unsigned n, Headers extra = {}) {
  VaultClient client{port, vault_id(n), fmt::format("tok-{}", n), 0, source};
  Headers headers = client.headers();
  headers.insert(headers.end(), extra.begin(), extra.end());
  return http_request(port, "POST", "/vault/" + client.vault + "/register", headers, {}, source);
}

// A TCP connection from `source` to `port` on 127.0.0.1 whose reads give up
// after 10 s.
std::unique_ptr<tcp::socket> connect_from(asio::io_context& io, const std::string& source, unsigned short port) {
  auto socket = std::make_unique<tcp::socket>(io);
  socket->open(tcp::v4());
  socket->bind(tcp::endpoint(asio::ip::make_address(source), 0));
  timeval limit{10, 0};
  ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

std::vector<std::uint8_t> proxy_header_for(const std::string& client, unsigned short reached_port) {
  return proxy::encode_proxy_header(proxy::ProxiedAddresses{{asio::ip::make_address(client), 40000},
                                                            {asio::ip::make_address("127.0.0.1"), reached_port}});
}

// A registration of vault `n` on a fresh connection from `source` that
// begins with `prelude`; status 0 when the relay closed without an answer.
int register_after(unsigned short port, const std::string& source, const std::vector<std::uint8_t>& prelude,
                   unsigned n) {
  asio::io_context io;
  auto socket = connect_from(io, source, port);
  VaultClient client{port, vault_id(n), fmt::format("tok-{}", n)};
  std::string sent(prelude.begin(), prelude.end());
  sent += request_text("POST", "/vault/" + client.vault + "/register", client.headers(), {});
  asio::write(*socket, asio::buffer(sent));
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  boost::system::error_code ec;
  bhttp::read(*socket, buffer, parser, ec);
  return ec ? 0 : parser.get().result_int();
}

TEST(TrustedProxy, BehindNginxTwoClientsAreCountedApartAndForgedForwardsCountForNothing) {
  RelayProcess relay({.args = {"--p2p-port", "0", "--trusted-proxy", "127.0.0.1", "--registrations-per-ip", "1/1h"}});
  NginxProcess nginx(relay.port());
  EXPECT_TRUE(relay.wait_for_log("trusted proxies: 127.0.0.1/32"));

  // Two clients behind nginx: one registration each.
  EXPECT_EQ(register_from(nginx.port(), "127.0.0.2", 1).status, 200);
  EXPECT_EQ(register_from(nginx.port(), "127.0.0.2", 2).status, 429);
  EXPECT_EQ(register_from(nginx.port(), "127.0.0.3", 3).status, 200);
  // A client behind nginx naming another address: nginx appends the real
  // one, the right-most, which is what counts.
  EXPECT_EQ(register_from(nginx.port(), "127.0.0.2", 4, {{"X-Forwarded-For", "127.0.0.9"}}).status, 429);

  // A client reaching the relay directly, not through a trusted proxy: its
  // X-Forwarded-For is ignored, whatever address it names.
  EXPECT_EQ(register_from(relay.port(), "127.0.0.4", 5, {{"X-Forwarded-For", "127.0.0.2"}}).status, 200)
      << "not counted as the spent 127.0.0.2";
  EXPECT_EQ(register_from(relay.port(), "127.0.0.4", 6, {{"X-Forwarded-For", "127.0.0.10"}}).status, 429)
      << "counted as itself, not as a fresh 127.0.0.10";
}

// The balancer's connections carry many clients: with a limit of one
// connection per address, long polls of several clients through nginx (one
// upstream connection each) all get through, and a direct client still
// meets its limit.
TEST(TrustedProxy, ABalancersConnectionsAreNotHeldToThePerAddressLimit) {
  constexpr std::size_t POLLS = 6;
  RelayProcess relay({.args = {"--mode", "stateless", "--p2p-port", "0", "--trusted-proxy", "127.0.0.1",
                               "--max-connections-per-ip", "1"},
                      .env = {"TARNWICK_LOG=debug"}});
  NginxProcess nginx(relay.port());
  const VaultClient client{nginx.port(), vault_id(20), "tok-20"};
  ASSERT_EQ(client.register_vault().status, 200);
  std::vector<std::unique_ptr<PendingRequest>> pulls;
  for (std::size_t i = 0; i < POLLS; ++i) pulls.push_back(client.pull_pending("wait_ms=1500"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (lines_with(relay.stdout_text(), "stateless waiting up to 1500 ms").size() < POLLS &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(lines_with(relay.stdout_text(), "stateless waiting up to 1500 ms").size(), POLLS);
  for (auto& pull : pulls) {
    const auto reply = pull->wait(5000ms);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_THAT(relay.stdout_text(), Not(HasSubstr("refused a connection")));

  asio::io_context io;
  auto held = connect_from(io, "127.0.0.4", relay.port());
  const VaultClient direct{relay.port(), vault_id(20), "tok-20"};
  asio::write(*held, asio::buffer(request_text("GET", "/vault/" + direct.vault + "/ops?wait_ms=3000", direct.headers(),
                                               {}, true)));
  ASSERT_TRUE(relay.wait_for_log("stateless waiting up to 3000 ms"));
  EXPECT_EQ(register_from(relay.port(), "127.0.0.4", 21).status, 503);
  EXPECT_TRUE(relay.wait_for_log("refused a connection from 127.0.0.4: too many connections from that address"));
}

TEST(TrustedProxy, APROXYHeaderOnTheHttpPortNamesTheClientFromATrustedPeerOnly) {
  RelayProcess relay({.args = {"--p2p-port", "0", "--trusted-proxy", "127.0.0.2", "--registrations-per-ip", "1/1h"}});
  const unsigned short port = relay.port();
  EXPECT_EQ(register_after(port, "127.0.0.2", proxy_header_for("203.0.113.7", port), 1), 200);
  EXPECT_EQ(register_after(port, "127.0.0.2", proxy_header_for("203.0.113.7", port), 2), 429);
  EXPECT_EQ(register_after(port, "127.0.0.2", proxy_header_for("203.0.113.8", port), 3), 200);
  // The proxy's own requests, without a header or with a LOCAL one, are its own.
  EXPECT_EQ(register_after(port, "127.0.0.2", {}, 4), 200);
  EXPECT_EQ(register_after(port, "127.0.0.2", proxy::encode_proxy_header(std::nullopt), 5), 429);
  // From a peer that is not trusted the header is not HTTP: 400.
  EXPECT_EQ(register_after(port, "127.0.0.3", proxy_header_for("203.0.113.9", port), 6), 400);
  EXPECT_EQ(register_after(port, "127.0.0.3", {}, 7), 200) << "its budget is untouched";
}

// A relay whose libp2p node takes one connection per address (set-ups
// included) and trusts 127.0.0.2, with one listener on its port: TCP, or
// `transport` ("/ws") on 127.0.0.1.
struct P2pRelay {
  unsigned short p2p_port = free_port();
  RelayProcess relay;
  explicit P2pRelay(const std::string& transport)
      : relay{{.args = {transport.empty() ? "--p2p-port" : "--p2p-listen",
                        transport.empty() ? std::to_string(p2p_port)
                                          : fmt::format("/ip4/127.0.0.1/tcp/{}{}", p2p_port, transport),
                        "--trusted-proxy", "127.0.0.2", "--p2p-max-conns-per-ip", "1"}}} {}
};

// The header of an HTTP answer read off `socket` (empty if it closed first).
std::string read_answer_head(tcp::socket& socket) {
  boost::asio::streambuf head;
  boost::system::error_code ec;
  const std::size_t n = asio::read_until(socket, head, "\r\n\r\n", ec);
  if (ec) return {};
  return std::string(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
}

// What the libp2p node counts a socket under shows in its refusals: with
// one connection per address, a second socket of the same client is refused
// and the WARN line names that client. Silent set-ups hold their slots for
// the 5 s of the silent set-up time, longer than this takes. A WebSocket
// listener reads the header off the TCP socket before the upgrade, which
// then goes on as from the client itself.
TEST(TrustedProxy, APROXYHeaderOnTheP2pPortNamesTheClientFromATrustedPeerOnly) {
  const std::string refused = "libp2p relay refused a connection from ";
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (const std::string transport : {"", "/ws"}) {
    SCOPED_TRACE("listener: tcp" + transport);
    {
      SCOPED_TRACE("from the trusted proxy");
      P2pRelay p(transport);
      ASSERT_TRUE(p.relay.wait_for_log("libp2p relay listening on"));
      asio::io_context io;
      auto first = connect_from(io, "127.0.0.2", p.p2p_port);
      asio::write(*first, asio::buffer(proxy_header_for("203.0.113.7", p.p2p_port)));
      if (!transport.empty()) {
        asio::write(*first, asio::buffer(upgrade));
        EXPECT_THAT(read_answer_head(*first), ::testing::StartsWith("HTTP/1.1 101 "));
      }
      auto other = connect_from(io, "127.0.0.2", p.p2p_port);
      asio::write(*other, asio::buffer(proxy_header_for("203.0.113.8", p.p2p_port)));
      auto again = connect_from(io, "127.0.0.2", p.p2p_port);
      asio::write(*again, asio::buffer(proxy_header_for("203.0.113.7", p.p2p_port)));
      EXPECT_TRUE(p.relay.wait_for_log(refused + "203.0.113.7: too many connections from that address"))
          << p.relay.stdout_text();
      EXPECT_EQ(lines_with(p.relay.stdout_text(), refused).size(), 1u) << "203.0.113.8 is another client";
      // Without a header: closed, and said so.
      auto bare = connect_from(io, "127.0.0.2", p.p2p_port);
      asio::write(*bare, asio::buffer(transport.empty() ? std::string("\x13/multistream/1.0.0\n") : upgrade));
      EXPECT_TRUE(p.relay.wait_for_log(
          "libp2p relay closed a connection from 127.0.0.2: no valid PROXY protocol v2 header from a trusted proxy"));
    }
    {
      SCOPED_TRACE("from another peer");
      P2pRelay p(transport);
      ASSERT_TRUE(p.relay.wait_for_log("libp2p relay listening on"));
      asio::io_context io;
      auto silent = connect_from(io, "127.0.0.3", p.p2p_port);
      auto forged = connect_from(io, "127.0.0.3", p.p2p_port);
      asio::write(*forged, asio::buffer(proxy_header_for("203.0.113.8", p.p2p_port)));
      EXPECT_TRUE(p.relay.wait_for_log(refused + "127.0.0.3: too many connections from that address"))
          << "counted under its own address: " << p.relay.stdout_text();
      EXPECT_THAT(p.relay.stdout_text(), Not(HasSubstr("203.0.113")));
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
