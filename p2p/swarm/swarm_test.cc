#include "p2p/swarm/swarm.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "p2p/ping/ping_service.h"
#include "p2p/swarm/stream_io.h"
#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view ECHO = "/test/echo/1.0.0";

asio::awaitable<void> serve_echo(std::shared_ptr<Stream> stream) {
  Bytes buf;
  while (true) {
    buf.clear();
    const auto r = co_await stream->read_some(buf, 64 * 1024);
    if (r != Stream::ReadResult::Data) break;
    const bool written = co_await stream->write_all(buf);
    if (!written) co_return;
  }
  stream->close_write();
}

struct Pair {
  asio::io_context io;
  Ed25519KeyPair server_key = Ed25519KeyPair::generate();
  Ed25519KeyPair client_key = Ed25519KeyPair::generate();
  std::shared_ptr<Swarm> server;
  std::shared_ptr<Swarm> client;
  bool done = false;

  explicit Pair(SwarmConfig server_config = {}) {
    server = std::make_shared<Swarm>(asio::make_strand(io), server_key, server_config);
    client = std::make_shared<Swarm>(asio::make_strand(io), client_key, SwarmConfig{});
    server->handle(std::string(ECHO), [](std::shared_ptr<Stream> s) { return serve_echo(std::move(s)); });
    server->handle(std::string(PING_PROTOCOL_ID), [](std::shared_ptr<Stream> s) { return serve_ping(std::move(s)); },
                   false);
    EXPECT_FALSE(server->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    asio::co_spawn(server->strand(), server->accept_loop(), asio::detached);
  }
  tcp::endpoint endpoint() const { return *server->listen_endpoint(); }

  // Runs the scenario on the client's strand, bounded in time.
  void run(asio::awaitable<void> scenario) {
    asio::co_spawn(client->strand(), std::move(scenario), [this](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "scenario threw";
      done = true;
      asio::post(server->strand(), [this] { server->close_all(); });
      asio::post(client->strand(), [this] { client->close_all(); });
    });
    io.run_for(20s);
    EXPECT_TRUE(done) << "scenario did not finish in time";
  }
};

asio::awaitable<void> echo_scenario(Pair& p) {
  auto conn = co_await p.client->dial(p.endpoint(), PeerId::from_public_key(p.server_key.public_key_proto()));
  if (!conn) {
    ADD_FAILURE() << "dial failed";
    co_return;
  }
  EXPECT_EQ(conn->remote_peer(), p.server->local_peer());
  auto stream = conn->open_stream();
  const auto got1 = co_await negotiate_outbound(*stream, std::string(ECHO), SteadyClock::now() + 5s);
  EXPECT_EQ(got1, Negotiation::Selected);
  // More than one Yamux window, so flow control has to work both ways.
  Bytes big(700 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  Bytes echoed;
  // Write and read concurrently in chunks; the echo server waits for window.
  std::size_t sent = 0;
  while (echoed.size() < big.size()) {
    if (sent < big.size()) {
      const std::size_t n = std::min<std::size_t>(100000, big.size() - sent);
      const auto got2 = co_await stream->write_all(ByteView(big).subspan(sent, n), SteadyClock::now() + 5s);
      EXPECT_TRUE(got2);
      sent += n;
    }
    const auto r = co_await stream->read_some(echoed, 1 << 20, SteadyClock::now() + 5s);
    if (r != Stream::ReadResult::Data) {
      ADD_FAILURE() << "echo stopped early";
      break;
    }
  }
  EXPECT_EQ(echoed, big);
  stream->close_write();
  Bytes rest;
  const auto got3 = co_await stream->read_some(rest, 10, SteadyClock::now() + 5s);
  EXPECT_EQ(got3, Stream::ReadResult::Eof);
  const auto got4 = co_await ping_once(conn, 5s);
  EXPECT_TRUE(got4);
}

TEST(Swarm, DialsUpgradesAndEchoesMoreThanAWindow) {
  Pair p;
  p.run(echo_scenario(p));
}

// Echoes bytes of a pattern of its own over a connection of its own; false
// when anything but the same bytes came back.
asio::awaitable<bool> echo_pattern(Pair& p, std::uint8_t seed) {
  auto conn = co_await p.client->dial(p.endpoint(), std::nullopt);
  if (!conn) co_return false;
  auto stream = conn->open_stream();
  const auto agreed = co_await negotiate_outbound(*stream, std::string(ECHO), SteadyClock::now() + 5s);
  if (agreed != Negotiation::Selected) co_return false;
  Bytes pattern(300 * 1024);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * seed + seed);
  Bytes echoed;
  std::size_t sent = 0;
  while (echoed.size() < pattern.size()) {
    if (sent < pattern.size()) {
      const std::size_t n = std::min<std::size_t>(70000, pattern.size() - sent);
      const bool written = co_await stream->write_all(ByteView(pattern).subspan(sent, n), SteadyClock::now() + 5s);
      if (!written) co_return false;
      sent += n;
    }
    const auto r = co_await stream->read_some(echoed, 1 << 20, SteadyClock::now() + 5s);
    if (r != Stream::ReadResult::Data) co_return false;
  }
  co_return echoed == pattern;
}

// The connections of a thread read through one buffer: busy connections
// side by side must each get back exactly their own bytes.
asio::awaitable<void> concurrent_scenario(Pair& p) {
  using namespace asio::experimental::awaitable_operators;
  const auto [a, b, c, d] =
      co_await (echo_pattern(p, 3) && echo_pattern(p, 5) && echo_pattern(p, 7) && echo_pattern(p, 11));
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_TRUE(c);
  EXPECT_TRUE(d);
}

TEST(Swarm, ConnectionsEchoingAtOnceKeepTheirOwnBytes) {
  Pair p;
  p.run(concurrent_scenario(p));
}

asio::awaitable<void> wrong_peer_scenario(Pair& p) {
  const auto stranger = PeerId::from_public_key(Ed25519KeyPair::generate().public_key_proto());
  auto conn = co_await p.client->dial(p.endpoint(), stranger);
  EXPECT_FALSE(conn) << "the dialer checks whom it reached";
}

TEST(Swarm, DialerRefusesAnotherPeer) {
  Pair p;
  p.run(wrong_peer_scenario(p));
}

asio::awaitable<void> unknown_protocol_scenario(Pair& p) {
  auto conn = co_await p.client->dial(p.endpoint(), std::nullopt);
  if (!conn) co_return ADD_FAILURE();
  auto stream = conn->open_stream();
  const auto got5 = co_await negotiate_outbound(*stream, "/nope/1.0.0", SteadyClock::now() + 5s);
  EXPECT_EQ(got5, Negotiation::Refused);
}

TEST(Swarm, RefusesUnknownProtocolsWithNa) {
  Pair p;
  p.run(unknown_protocol_scenario(p));
}

// Reads from a raw socket until the peer closes it (or the deadline passes).
asio::awaitable<bool> closed_by_peer(tcp::socket& socket, std::chrono::seconds within) {
  asio::steady_timer deadline(socket.get_executor(), within);
  Bytes buf(4096);
  for (int i = 0; i < 10000; ++i) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (socket.async_read_some(asio::buffer(buf), use_tuple) || deadline.async_wait(use_tuple));
    if (r.index() == 1) co_return false;
    if (std::get<0>(std::get<0>(r))) co_return true;
  }
  co_return false;
}

asio::awaitable<void> silent_client_scenario(Pair& p) {
  tcp::socket socket(p.client->strand());
  auto [ec] = co_await socket.async_connect(p.endpoint(), use_tuple);
  EXPECT_FALSE(ec);
  const auto got6 = co_await closed_by_peer(socket, 10s);
  EXPECT_TRUE(got6) << "set-up timeout closes a silent client";
}

TEST(Swarm, SetupTimeoutClosesSilentClients) {
  SwarmConfig config;
  config.setup_timeout = 1s;
  Pair p(config);
  p.run(silent_client_scenario(p));
}

asio::awaitable<void> garbage_scenario(Pair& p) {
  const struct {
    const char* why;
    Bytes bytes;
  } cases[] = {
      {"HTTP request", testing::bytes_of("GET / HTTP/1.1\r\nHost: x\r\n\r\n")},
      {"oversized multistream length", testing::hex("ffffffffffffffffff7f")},
      {"multistream then a broken Noise frame", [] {
         Bytes b = testing::hex("132f6d756c746973747265616d2f312e302e300a072f6e6f6973650a");
         append(b, testing::hex("0005 0102030405"));
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    tcp::socket socket(p.client->strand());
    co_await socket.async_connect(p.endpoint(), use_tuple);
    co_await asio::async_write(socket, asio::buffer(c.bytes), use_tuple);
    const auto got7 = co_await closed_by_peer(socket, 10s);
    EXPECT_TRUE(got7);
  }
  // And the server still serves.
  const auto got8 = co_await p.client->dial(p.endpoint(), std::nullopt);
  EXPECT_TRUE(got8);
}

TEST(Swarm, MalformedInputClosesOnlyThatConnection) {
  SwarmConfig config;
  config.setup_timeout = 2s;  // the HTTP request looks like an unfinished message
  Pair p(config);
  p.run(garbage_scenario(p));
}

asio::awaitable<void> idle_scenario(Pair& p) {
  auto conn = co_await p.client->dial(p.endpoint(), std::nullopt);
  if (!conn) co_return ADD_FAILURE();
  {
    // An open stream holds the connection past the idle timeout.
    auto held = conn->open_stream();
    if (!held) co_return ADD_FAILURE();
    const auto agreed = co_await negotiate_outbound(*held, std::string(ECHO), SteadyClock::now() + 5s);
    EXPECT_EQ(agreed, Negotiation::Selected);
    co_await sleep_for(1500ms);
    EXPECT_TRUE(conn->is_open()) << "held open by a stream";
  }
  // Ping streams do not count: pinging must not keep the connection.
  const auto got9 = co_await ping_once(conn, 5s);
  EXPECT_TRUE(got9);
  for (int i = 0; i < 200 && conn->is_open(); ++i) co_await sleep_for(50ms);
  EXPECT_FALSE(conn->is_open()) << "idle connection closed by the server";
}

TEST(Swarm, IdleConnectionsAreClosed) {
  SwarmConfig config;
  config.connection.idle_timeout = 1s;
  Pair p(config);
  p.run(idle_scenario(p));
}

asio::awaitable<bool> count_round(std::shared_ptr<Connection>, std::vector<SteadyTime>* rounds, std::size_t last) {
  rounds->push_back(SteadyClock::now());
  co_return rounds->size() < last;
}

asio::awaitable<void> repeat_scenario(Pair& p) {
  auto conn = co_await p.client->dial(p.endpoint(), std::nullopt);
  if (!conn) co_return ADD_FAILURE();
  std::vector<SteadyTime> finite, endless;
  conn->repeat(100ms, [&finite](std::shared_ptr<Connection> c) { return count_round(std::move(c), &finite, 3); });
  conn->repeat(50ms, [&endless](std::shared_ptr<Connection> c) { return count_round(std::move(c), &endless, 1000); });
  co_await sleep_for(600ms);
  EXPECT_EQ(finite.size(), 3u) << "a round that returns false is the last";
  for (std::size_t i = 1; i < finite.size(); ++i) EXPECT_GE(finite[i] - finite[i - 1], 100ms);
  EXPECT_GE(endless.size(), 4u);

  conn->close();
  const std::size_t at_close = endless.size();
  co_await sleep_for(300ms);
  EXPECT_EQ(endless.size(), at_close) << "no round after the connection closed";
}

TEST(Connection, RepeatsRoundsUntilTheyStopOrTheConnectionCloses) {
  Pair p;
  p.run(repeat_scenario(p));
}

}  // namespace
}  // namespace tarnwick::p2p
