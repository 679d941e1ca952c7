// The swarm behind a trusted proxy: sockets from it are admitted and known
// under the client their PROXY protocol header names, and refused without
// one; from any other peer a header is never read.
#include "p2p/swarm/swarm.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "p2p/swarm/upgrade.h"
#include "p2p/test_support.h"
#include "proxy/proxy_header.h"

namespace tarnwick::p2p {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

const char* const PROXY = "127.0.0.8";
const char* const OTHER = "127.0.0.9";

struct Seen : SwarmObserver {
  void connection_established(const std::shared_ptr<Connection>& c) override {
    established.push_back(
        {c->info().remote_addr.to_string(), c->info().local_addr.to_string(), c->info().remote_ip.value_or("")});
  }
  void connection_closed(const std::shared_ptr<Connection>&) override {}
  void refused(Refusal reason, const std::optional<asio::ip::address>& ip) override {
    refusals.emplace_back(reason, ip ? ip->to_string() : "");
  }
  struct Established {
    std::string remote_addr, local_addr, remote_ip;
    bool operator==(const Established&) const = default;
  };
  std::vector<Established> established;
  std::vector<std::pair<Refusal, std::string>> refusals;
};

struct ProxiedServer {
  asio::io_context io;
  Ed25519KeyPair server_key = Ed25519KeyPair::generate();
  Ed25519KeyPair client_key = Ed25519KeyPair::generate();
  Strand client_strand = asio::make_strand(io);
  std::shared_ptr<Swarm> server;
  Seen seen;

  explicit ProxiedServer(SwarmConfig config) {
    config.trusted_proxies = std::make_shared<const proxy::TrustedProxies>(
        std::vector{*proxy::parse_address_range(PROXY)});
    server = std::make_shared<Swarm>(asio::make_strand(io), server_key, config);
    server->set_observer(&seen);
    EXPECT_FALSE(server->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    asio::co_spawn(server->strand(), server->accept_loop(), asio::detached);
  }

  void run(asio::awaitable<void> scenario) {
    bool done = false;
    asio::co_spawn(client_strand, std::move(scenario), [&](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "scenario threw";
      done = true;
      asio::post(server->strand(), [this] { server->close_all(); });
    });
    io.run_for(20s);
    EXPECT_TRUE(done) << "scenario did not finish in time";
  }

  // A connection from `source` that sends `first`, then (unless silent)
  // does Noise and Yamux; the socket while the server keeps it, or nullopt.
  enum class Then { Upgrade, Nothing };
  asio::awaitable<std::optional<tcp::socket>> connect(const char* source, Bytes first, Then then = Then::Upgrade) {
    tcp::socket socket(client_strand);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    auto [ec] = co_await socket.async_connect(*server->listen_endpoint(), use_tuple);
    EXPECT_FALSE(ec);
    co_await asio::async_write(socket, asio::buffer(first), use_tuple);
    if (then == Then::Nothing) co_return std::move(socket);
    const NoiseCredentials credentials(client_key);
    asio::steady_timer limit(client_strand, 5s);
    auto r = co_await (upgrade_outbound(socket, credentials, std::nullopt, YamuxConfig{}, nullptr) ||
                       limit.async_wait(use_tuple));
    if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
    co_return std::move(socket);
  }
};

Bytes header_for(const char* client, unsigned short port) {
  const auto reached = tcp::endpoint(asio::ip::make_address("192.0.2.1"), 4001);
  return proxy::encode_proxy_header(proxy::ProxiedAddresses{{asio::ip::make_address(client), port}, reached});
}

// Reads until the server closes the socket; false if it is still open after `within`.
asio::awaitable<bool> closed_by_server(tcp::socket& socket, SteadyClock::duration within) {
  asio::steady_timer deadline(socket.get_executor(), within);
  Bytes buf(4096);
  for (int i = 0; i < 1000; ++i) {
    auto r = co_await (socket.async_read_some(asio::buffer(buf), use_tuple) || deadline.async_wait(use_tuple));
    if (r.index() == 1) co_return false;
    if (std::get<0>(std::get<0>(r))) co_return true;
  }
  co_return false;
}

asio::awaitable<void> proxied_scenario(ProxiedServer& s) {
  std::vector<tcp::socket> held;
  auto first = co_await s.connect(PROXY, header_for("203.0.113.7", 4242));
  P2P_CO_ASSERT_TRUE(first);
  held.push_back(std::move(*first));
  // One connection per address: the same client again is refused, another
  // client behind the same proxy is not, nor the proxy's own (LOCAL).
  const auto again = co_await s.connect(PROXY, header_for("203.0.113.7", 4243));
  EXPECT_FALSE(again);
  auto second = co_await s.connect(PROXY, header_for("203.0.113.8", 5000));
  P2P_CO_ASSERT_TRUE(second);
  held.push_back(std::move(*second));
  auto local = co_await s.connect(PROXY, proxy::encode_proxy_header(std::nullopt));
  P2P_CO_ASSERT_TRUE(local);
  held.push_back(std::move(*local));

  // From the proxy without a header (or with a version 1 one): refused.
  const auto bare = co_await s.connect(PROXY, {});
  EXPECT_FALSE(bare);
  const std::string v1 = "PROXY TCP4 203.0.113.9 192.0.2.1 4242 4001\r\n";
  const auto text = co_await s.connect(PROXY, Bytes(v1.begin(), v1.end()));
  EXPECT_FALSE(text);
  // From another peer, a header is bytes the handshake does not take.
  const auto forged = co_await s.connect(OTHER, header_for("203.0.113.10", 1));
  EXPECT_FALSE(forged);
  // A proxy that sends nothing within the silent set-up time.
  auto silent = co_await s.connect(PROXY, {}, ProxiedServer::Then::Nothing);
  P2P_CO_ASSERT_TRUE(silent);
  const bool closed = co_await closed_by_server(*silent, 3s);
  EXPECT_TRUE(closed);
  // A header, then silence: the client's bytes have the same time from the accept.
  auto quiet = co_await s.connect(PROXY, header_for("203.0.113.11", 1), ProxiedServer::Then::Nothing);
  P2P_CO_ASSERT_TRUE(quiet);
  const bool quiet_closed = co_await closed_by_server(*quiet, 3s);
  EXPECT_TRUE(quiet_closed);
}

TEST(SwarmBehindProxy, CountsAndKnowsEachConnectionUnderTheClientItsHeaderNames) {
  SwarmConfig config;
  config.max_connections_per_ip = 1;
  config.silent_setup_timeout = 1s;
  ProxiedServer s(config);
  s.run(proxied_scenario(s));
  using E = Seen::Established;
  ASSERT_EQ(s.seen.established.size(), 3u);
  EXPECT_EQ(s.seen.established[0], (E{"/ip4/203.0.113.7/tcp/4242", "/ip4/192.0.2.1/tcp/4001", "203.0.113.7"}));
  EXPECT_EQ(s.seen.established[1], (E{"/ip4/203.0.113.8/tcp/5000", "/ip4/192.0.2.1/tcp/4001", "203.0.113.8"}));
  // LOCAL: the socket's own endpoints.
  EXPECT_EQ(s.seen.established[2].remote_addr.rfind("/ip4/127.0.0.8/tcp/", 0), 0u);
  EXPECT_EQ(s.seen.established[2].local_addr.rfind("/ip4/127.0.0.1/tcp/", 0), 0u);
  EXPECT_EQ(s.seen.established[2].remote_ip, PROXY);
  EXPECT_EQ(s.seen.refusals, (std::vector<std::pair<Refusal, std::string>>{{Refusal::ConnectionsPerIp, "203.0.113.7"},
                                                                           {Refusal::ProxyHeader, PROXY},
                                                                           {Refusal::ProxyHeader, PROXY},
                                                                           {Refusal::ProxyHeader, PROXY}}));
}

}  // namespace
}  // namespace tarnwick::p2p
