#include "p2p/swarm/swarm.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/platform/descriptors_taken.h"
#include "p2p/ping/ping_service.h"
#include "p2p/swarm/stream_io.h"
#include "p2p/swarm/upgrade.h"
#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view ECHO = "/test/echo/1.0.0";

asio::awaitable<void> serve_echo(std::shared_ptr<Stream> stream) {
  Bytes buf;
  while (true) {
    // read_some appends to the buffer, so without the clear each round would send the earlier
    // bytes again.
    buf.clear();
    const auto r = co_await stream->read_some(buf, 64 * 1024);
    if (r != Stream::ReadResult::Data) break;
    // The next read waits for this write, so a client that stops reading also stops the echo from
    // taking in more.
    const bool written = co_await stream->write_all(buf);
    if (!written) co_return;
  }
  // Closing only the write side lets the client read everything still on its way and then see Eof,
  // which echo_scenario checks.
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
    server->handle(
        std::string(ECHO), [](std::shared_ptr<Stream> s) { return serve_echo(std::move(s)); }, KeepAlive::Yes);
    server->handle(
        std::string(PING_PROTOCOL_ID), [](std::shared_ptr<Stream> s) { return serve_ping(std::move(s)); },
        KeepAlive::No);
    EXPECT_FALSE(server->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    asio::co_spawn(server->strand(), server->accept_loop(), asio::detached);
  }
  tcp::endpoint endpoint() const { return *server->listen_endpoint(); }

  // Runs the scenario on the client's strand, bounded in time.
  void run(asio::awaitable<void> scenario) {
    // Runs on success and on an exception alike, so a scenario that throws still shuts both swarms
    // down instead of using up the 20 s.
    asio::co_spawn(client->strand(), std::move(scenario), [this](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "scenario threw";
      done = true;
      // Each swarm is closed from its own strand, since a swarm may only be called from there.
      asio::post(server->strand(), [this] { server->close_all(); });
      asio::post(client->strand(), [this] { client->close_all(); });
    });
    // Returns early once both swarms have closed and no work is left; a scenario that hangs is cut
    // off here, with done still false.
    io.run_for(20s);
    EXPECT_TRUE(done) << "scenario did not finish in time";
  }
};

asio::awaitable<void> echo_scenario(Pair& p) {
  // Naming the expected peer makes the dial itself check the server's identity.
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
  // The pattern repeats only every 256 bytes, so lost, repeated or shifted data shows up unless it
  // moves by a multiple of 256.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  Bytes echoed;
  // Write and read concurrently in chunks; the echo server waits for window.
  std::size_t sent = 0;
  while (echoed.size() < big.size()) {
    if (sent < big.size()) {
      // 700 * 1024 is 716800 bytes: seven chunks of 100000 and a last one of 16800.
      const std::size_t n = std::min<std::size_t>(100000, big.size() - sent);
      const auto got2 = co_await stream->write_all(ByteView(big).subspan(sent, n), SteadyClock::now() + 5s);
      EXPECT_TRUE(got2);
      sent += n;
    }
    // One read follows each write, so the echo is drained while sending goes on; a single write of
    // everything could leave both sides waiting for window. After the last chunk the loop only
    // reads.
    const auto r = co_await stream->read_some(echoed, 1 << 20, SteadyClock::now() + 5s);
    if (r != Stream::ReadResult::Data) {
      ADD_FAILURE() << "echo stopped early";
      break;
    }
  }
  EXPECT_EQ(echoed, big);
  stream->close_write();
  Bytes rest;
  // Room for 10 bytes is offered although none are due: a surplus byte would give Data instead of
  // Eof.
  const auto got3 = co_await stream->read_some(rest, 10, SteadyClock::now() + 5s);
  EXPECT_EQ(got3, Stream::ReadResult::Eof);
  // The ping opens a second stream, showing that the connection outlives the finished echo.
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
  // Byte i is (i + 1) * seed modulo 256, so seed 3 starts 3, 6, 9 and seed 5 starts 5, 10, 15.
  // Bytes that land on the wrong connection therefore break the comparison.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * seed + seed);
  Bytes echoed;
  std::size_t sent = 0;
  while (echoed.size() < pattern.size()) {
    if (sent < pattern.size()) {
      // 300 * 1024 is 307200 bytes: four chunks of 70000 and a last one of 27200.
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
  const auto [a, b, c,
              d] = co_await (echo_pattern(p, 3) && echo_pattern(p, 5) && echo_pattern(p, 7) && echo_pattern(p, 11));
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
  // A freshly generated key cannot match the server's, so the server answers properly and only the
  // identity is wrong.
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
  // Refused, rather than a timeout or a lost stream, shows that the server answered the proposal.
  EXPECT_EQ(got5, Negotiation::Refused);
}

TEST(Swarm, RefusesUnknownProtocolsWithNa) {
  Pair p;
  p.run(unknown_protocol_scenario(p));
}

constexpr std::string_view THROWS = "/test/throws/1.0.0";

asio::awaitable<void> serve_by_throwing(std::shared_ptr<Stream>) {
  throw std::runtime_error("handler broke");
  co_return;
}

struct FailureRecorder : SwarmObserver {
  void connection_established(const std::shared_ptr<Connection>&) override {}
  void connection_closed(const std::shared_ptr<Connection>&) override {}
  void task_failed(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

asio::awaitable<void> throwing_handler_scenario(Pair& p) {
  auto conn = co_await p.client->dial(p.endpoint(), std::nullopt);
  if (!conn) co_return ADD_FAILURE();
  auto stream = conn->open_stream();
  // The handler throws at once, and the stream is reset, maybe before the
  // protocol's confirmation is read.
  if (co_await negotiate_outbound(*stream, std::string(THROWS), SteadyClock::now() + 5s) == Negotiation::Selected) {
    Bytes rest;
    EXPECT_NE(co_await stream->read_some(rest, 10, SteadyClock::now() + 5s), Stream::ReadResult::Data);
  }
  // The connection, and the swarm, go on.
  auto echo = conn->open_stream();
  EXPECT_EQ(co_await negotiate_outbound(*echo, std::string(ECHO), SteadyClock::now() + 5s), Negotiation::Selected);
}

TEST(Swarm, AStreamHandlerThatThrowsIsReportedAndTheConnectionGoesOn) {
  Pair p;
  FailureRecorder recorder;
  p.server->set_observer(&recorder);
  p.server->handle(
      std::string(THROWS), [](std::shared_ptr<Stream> s) { return serve_by_throwing(std::move(s)); }, KeepAlive::No);
  p.run(throwing_handler_scenario(p));
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"libp2p inbound stream failed: handler broke"}));
}

// Reads from a raw socket until the peer closes it (or the deadline passes).
asio::awaitable<bool> closed_by_peer(tcp::socket& socket, SteadyClock::duration within) {
  // Set once for the whole loop, so a peer that keeps sending cannot stretch the wait.
  asio::steady_timer deadline(socket.get_executor(), within);
  Bytes buf(4096);
  // Bytes the server sends before closing are read and dropped; only an error or the deadline
  // settles the answer. The count is a second bound.
  for (int i = 0; i < 10000; ++i) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (socket.async_read_some(asio::buffer(buf), use_tuple) || deadline.async_wait(use_tuple));
    if (r.index() == 1) co_return false;
    // End of file and a reset both count as closed.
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
  // This is below the default silent limit of 5 s, and the server takes the smaller of the two, so
  // the close is due after about 1 s.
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
      {"multistream then a broken Noise frame",
       [] {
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
    // Negotiation has to finish first, because the server marks the stream as keep-alive only
    // after a protocol is agreed.
    const auto agreed = co_await negotiate_outbound(*held, std::string(ECHO), SteadyClock::now() + 5s);
    EXPECT_EQ(agreed, Negotiation::Selected);
    // Longer than the server's idle timeout of 1 s, so without the stream the connection would be
    // closed by now.
    co_await sleep_for(1500ms);
    EXPECT_TRUE(conn->is_open()) << "held open by a stream";
  }
  // Ping streams do not count: pinging must not keep the connection.
  const auto got9 = co_await ping_once(conn, 5s);
  EXPECT_TRUE(got9);
  // Polls for up to 10 s, 200 times 50 ms, and stops as soon as the close is seen.
  for (int i = 0; i < 200 && conn->is_open(); ++i) co_await sleep_for(50ms);
  EXPECT_FALSE(conn->is_open()) << "idle connection closed by the server";
}

TEST(Swarm, IdleConnectionsAreClosed) {
  SwarmConfig config;
  // Only the server gets this value; the client in Pair keeps its default configuration.
  config.connection.idle_timeout = 1s;
  Pair p(config);
  p.run(idle_scenario(p));
}

// Returning true asks for another round. With last at 3 the rounds return true, true and false, so
// exactly three times are recorded.
asio::awaitable<bool> count_round(std::shared_ptr<Connection>, std::vector<SteadyTime>* rounds, std::size_t last) {
  rounds->push_back(SteadyClock::now());
  co_return rounds->size() < last;
}

asio::awaitable<void> repeat_scenario(Pair& p) {
  auto conn = co_await p.client->dial(p.endpoint(), std::nullopt);
  if (!conn) co_return ADD_FAILURE();
  std::vector<SteadyTime> finite, endless;
  // The lambda may capture because it is not a coroutine itself: count_round receives the vector's
  // address as a parameter. The vectors live in this frame and must outlast the repeats.
  conn->repeat(100ms, [&finite](std::shared_ptr<Connection> c) { return count_round(std::move(c), &finite, 3); });
  conn->repeat(50ms, [&endless](std::shared_ptr<Connection> c) { return count_round(std::move(c), &endless, 1000); });
  co_await sleep_for(600ms);
  EXPECT_EQ(finite.size(), 3u) << "a round that returns false is the last";
  for (std::size_t i = 1; i < finite.size(); ++i) EXPECT_GE(finite[i] - finite[i - 1], 100ms);
  // At 50 ms a round, 600 ms has time for about twelve; asking for four leaves slack on a slow
  // machine.
  EXPECT_GE(endless.size(), 4u);

  conn->close();
  // Read without a wait after close(), so no round can slip in between. The 300 ms that follow
  // would fit several more rounds if the repeat were still running.
  const std::size_t at_close = endless.size();
  co_await sleep_for(300ms);
  EXPECT_EQ(endless.size(), at_close) << "no round after the connection closed";
}

TEST(Connection, RepeatsRoundsUntilTheyStopOrTheConnectionCloses) {
  Pair p;
  p.run(repeat_scenario(p));
}

// --- Admission: per-IP limits, silent set-ups, keep-alive -----------------

// Waits (bounded) until pred() holds; the server runs on the same thread.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds within = 3000ms) {
  // The default of 3000 ms gives 300 checks, 10 ms apart. Each sleep yields the thread, which is
  // what lets the server make progress.
  for (auto waited = 0ms; waited < within; waited += 10ms) {
    if (pred()) co_return true;
    co_await sleep_for(10ms);
  }
  // One last check covers a change during the final sleep.
  co_return pred();
}

// A TCP connection from `source` (an address in 127.0.0.0/8) that says nothing.
asio::awaitable<tcp::socket> connect_from(Pair& p, const char* source) {
  tcp::socket socket(p.client->strand());
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  // Binding before the connect fixes the source address the server counts; port 0 leaves the
  // source port to the system.
  socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  EXPECT_FALSE(ec) << "bind " << source;
  auto [connect_ec] = co_await socket.async_connect(p.endpoint(), use_tuple);
  EXPECT_FALSE(connect_ec);
  co_return socket;
}

// A whole Noise and Yamux set-up from `source`; the socket, which holds the
// server's connection while it stays open, or nullopt if the server refused.
asio::awaitable<std::optional<tcp::socket>> upgrade_from(Pair& p, const char* source) {
  auto socket = co_await connect_from(p, source);
  using namespace asio::experimental::awaitable_operators;
  // Kept in this frame so that it outlives the upgrade that uses it.
  const NoiseCredentials credentials(p.client_key);
  asio::steady_timer limit(p.client->strand(), 5s);
  auto r = co_await (upgrade_outbound(socket, credentials, std::nullopt, YamuxConfig{}, nullptr) ||
                     limit.async_wait(use_tuple));
  // A refusal shows up as a failed upgrade, because the server closes the socket before any
  // handshake; running into the 5 s limit gives the same result.
  if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
  co_return std::move(socket);
}

// The start of a multistream header: a peer that has begun its handshake.
asio::awaitable<void> start_talking(tcp::socket& socket) {
  // The message stops part way: the server has its first byte and no longer treats the set-up as
  // silent, yet the handshake cannot finish.
  const Bytes partial = testing::bytes_of("\x13/multistream");
  co_await asio::async_write(socket, asio::buffer(partial), use_tuple);
}

asio::awaitable<void> per_ip_scenario(Pair& p) {
  // Connections: three from one address get in, a fourth is refused, and
  // another address is not held back by them.
  std::vector<tcp::socket> held;
  for (int i = 0; i < 3; ++i) {
    auto s = co_await upgrade_from(p, "127.0.0.3");
    P2P_CO_ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  const auto fourth = co_await upgrade_from(p, "127.0.0.3");
  EXPECT_FALSE(fourth) << "the address holds its three";
  const auto elsewhere = co_await upgrade_from(p, "127.0.0.4");
  EXPECT_TRUE(elsewhere);
  // A connection that ends gives its slot back.
  held.pop_back();
  const bool freed = co_await eventually([&p] { return p.server->connection_count() == 3; });
  EXPECT_TRUE(freed);
  const auto again = co_await upgrade_from(p, "127.0.0.3");
  EXPECT_TRUE(again);

  // Set-ups: with two silent sockets from one address, a third from it
  // takes the place of the oldest; with two handshakes begun, a third is
  // closed at once.
  auto s1 = co_await connect_from(p, "127.0.0.5");
  auto s2 = co_await connect_from(p, "127.0.0.5");
  auto s3 = co_await connect_from(p, "127.0.0.5");
  const bool first_closed = co_await closed_by_peer(s1, 2s);
  EXPECT_TRUE(first_closed) << "the oldest silent set-up gave way";
  EXPECT_EQ(p.server->pending_setup_count(), 2u);
  const bool second_closed = co_await closed_by_peer(s2, 100ms);
  const bool third_closed = co_await closed_by_peer(s3, 100ms);
  EXPECT_FALSE(second_closed);
  EXPECT_FALSE(third_closed);
  auto t1 = co_await connect_from(p, "127.0.0.7");
  auto t2 = co_await connect_from(p, "127.0.0.7");
  co_await start_talking(t1);
  co_await start_talking(t2);
  co_await sleep_for(200ms);  // the server has seen them talk
  auto t3 = co_await connect_from(p, "127.0.0.7");
  const bool refused = co_await closed_by_peer(t3, 2s);
  EXPECT_TRUE(refused) << "handshakes in progress keep their places";
  const bool talker_closed = co_await closed_by_peer(t1, 100ms);
  EXPECT_FALSE(talker_closed);

  // Set-ups count against the address's connections: one connection and one
  // silent set-up leave room for one more connection, not two.
  auto c1 = co_await upgrade_from(p, "127.0.0.6");
  EXPECT_TRUE(c1);
  auto quiet = co_await connect_from(p, "127.0.0.6");
  auto c2 = co_await upgrade_from(p, "127.0.0.6");
  EXPECT_TRUE(c2);
  auto c3 = co_await upgrade_from(p, "127.0.0.6");
  EXPECT_FALSE(c3);
}

TEST(Swarm, LimitsConnectionsAndSetUpsPerAddress) {
  SwarmConfig config;
  config.max_connections_per_ip = 3;
  config.max_pending_setups_per_ip = 2;
  Pair p(config);
  p.run(per_ip_scenario(p));
}

TEST(Swarm, MapsIpv4MappedAddressesToIpv4) {
  const struct {
    const char* in;
    const char* counted_as;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:127.0.0.2", "127.0.0.2"},  // a dual-stack listener's view of an IPv4 peer
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"::1", "::1"},
      {"2001:db8::ffff:7f00:2", "2001:db8::ffff:7f00:2"},  // not mapped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Compares address objects, not text, so an IPv6 address left mapped would not equal its IPv4
    // form.
    EXPECT_EQ(canonical_address(asio::ip::make_address(c.in)), asio::ip::make_address(c.counted_as));
  }
}

// With the set-up table full, a newcomer displaces the oldest set-up that
// has sent nothing; set-ups that have started talking are never displaced.
asio::awaitable<void> full_table_scenario(Pair& p, bool talking, bool newcomer_gets_in) {
  std::vector<tcp::socket> setups;
  // Connecting in turn gives the set-ups ascending ids, so setups.front() is the oldest. Separate
  // addresses keep the per-address limits out of the test.
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    setups.push_back(co_await connect_from(p, source));
    if (talking) co_await start_talking(setups.back());
  }
  // A client's connect can complete before the server has accepted the socket, so the full table
  // has to be waited for.
  const bool filled = co_await eventually([&p] { return p.server->pending_setup_count() == 4; });
  P2P_CO_ASSERT_TRUE(filled);
  const auto fresh = co_await p.client->dial(p.endpoint(), std::nullopt);
  EXPECT_EQ(fresh != nullptr, newcomer_gets_in);
  // This wait and the next are short against the default timeouts of 5 s for silence and 10 s for
  // a set-up, so a close seen here comes from displacement.
  const bool oldest_closed = co_await closed_by_peer(setups.front(), 1s);
  EXPECT_EQ(oldest_closed, newcomer_gets_in) << "the oldest silent set-up made room";
  const bool next_closed = co_await closed_by_peer(setups[1], 200ms);
  EXPECT_FALSE(next_closed) << "one newcomer displaces one set-up";
}

TEST(Swarm, SilentSetUpsGiveWayToNewcomers) {
  const struct {
    const char* why;
    bool talking;
    bool newcomer_gets_in;
  } cases[] = {
      {"four silent sockets fill the table", false, true},
      {"four handshakes in progress fill the table", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SwarmConfig config;
    config.max_pending_setups = 4;
    // A new pair for each case, so no set-up left over from the last one takes up a slot.
    Pair p(config);
    p.run(full_table_scenario(p, c.talking, c.newcomer_gets_in));
  }
}

// One byte through the echo protocol and back.
asio::awaitable<bool> echo_once(Stream& stream) {
  const Bytes x = testing::bytes_of("x");
  if (!co_await stream.write_all(x, SteadyClock::now() + 2s)) co_return false;
  Bytes back;
  const auto r = co_await stream.read_some(back, 16, SteadyClock::now() + 2s);
  co_return r == Stream::ReadResult::Data&& back == x;
}

// With the connection table full, a newcomer takes the place of the
// connection idle longest; one that holds a stream open is never taken.
asio::awaitable<void> idle_eviction_scenario(Pair& p) {
  auto busy = co_await p.client->dial(p.endpoint(), std::nullopt);
  P2P_CO_ASSERT_TRUE(busy);
  auto stream = busy->open_stream();
  const auto agreed = co_await negotiate_outbound(*stream, std::string(ECHO), SteadyClock::now() + 5s);
  P2P_CO_ASSERT_TRUE(agreed == Negotiation::Selected);
  // One echo back: the server holds the stream (and so the connection) by then.
  const bool echoed = co_await echo_once(*stream);
  P2P_CO_ASSERT_TRUE(echoed);
  std::vector<tcp::socket> idle;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    auto s = co_await upgrade_from(p, source);
    P2P_CO_ASSERT_TRUE(s);
    idle.push_back(std::move(*s));
  }
  const bool full = co_await eventually([&p] { return p.server->connection_count() == 4; });
  P2P_CO_ASSERT_TRUE(full);
  std::vector<tcp::socket> newcomers;
  for (std::size_t i = 0; i < 2; ++i) {
    auto newcomer = co_await upgrade_from(p, "127.0.0.9");
    EXPECT_TRUE(newcomer) << "newcomer " << i;
    if (newcomer) newcomers.push_back(std::move(*newcomer));
    const bool evicted = co_await closed_by_peer(idle[i], 2s);
    EXPECT_TRUE(evicted) << "the connection idle longest gave way to newcomer " << i;
  }
  const bool youngest_closed = co_await closed_by_peer(idle[2], 100ms);
  EXPECT_FALSE(youngest_closed) << "one newcomer takes one place";
  const bool still_echoing = co_await echo_once(*stream);
  EXPECT_TRUE(still_echoing) << "a connection with a stream that holds it is never taken";
}

TEST(Swarm, IdleConnectionsGiveWayToNewcomers) {
  SwarmConfig config;
  config.max_connections = 4;
  Pair p(config);
  p.run(idle_eviction_scenario(p));
}

// Out of descriptors, a newcomer is accepted through the swarm's spare and
// takes the place of the oldest silent set-up, which closes at once.
asio::awaitable<void> out_of_descriptors_scenario(Pair& p) {
  std::vector<tcp::socket> silent;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) silent.push_back(co_await connect_from(p, source));
  const bool accepted = co_await eventually([&p] { return p.server->pending_setup_count() == 2; });
  P2P_CO_ASSERT_TRUE(accepted);
  {
    // One descriptor left: the dialling socket's. The server's accept of it
    // finds none.
    core::DescriptorsTaken taken(1);
    const auto fresh = co_await p.client->dial(p.endpoint(), std::nullopt);
    EXPECT_TRUE(fresh) << "the newcomer got in";
    const bool oldest_closed = co_await closed_by_peer(silent[0], 1s);
    EXPECT_TRUE(oldest_closed) << "the oldest silent set-up made room";
    const bool next_closed = co_await closed_by_peer(silent[1], 100ms);
    EXPECT_FALSE(next_closed) << "one newcomer displaces one set-up";
  }
  // The spare is held again: the next newcomer at the limit gets in too,
  // in place of the first one, now the connection idle longest.
  core::DescriptorsTaken taken(1);
  const auto second = co_await p.client->dial(p.endpoint(), std::nullopt);
  EXPECT_TRUE(second);
  const bool replaced = co_await eventually([&p] { return p.server->connection_count() == 1; });
  EXPECT_TRUE(replaced);
  const bool silent_closed = co_await closed_by_peer(silent[1], 100ms);
  EXPECT_FALSE(silent_closed) << "an idle connection gives way before a silent set-up";
}

TEST(Swarm, OutOfDescriptorsANewcomerTakesTheSpareAndASilentSetUpsPlace) {
  SwarmConfig config;
  // Long enough that only the newcomer's admission closes the silent ones.
  config.silent_setup_timeout = 30s;
  config.setup_timeout = 30s;
  Pair p(config);
  p.run(out_of_descriptors_scenario(p));
}

asio::awaitable<void> silent_timeout_scenario(Pair& p) {
  // Both sockets use one address and start together, so only the bytes sent by the second can
  // explain different treatment.
  auto silent = co_await connect_from(p, "127.0.0.2");
  auto talker = co_await connect_from(p, "127.0.0.2");
  co_await start_talking(talker);
  const bool silent_closed = co_await closed_by_peer(silent, 2s);
  EXPECT_TRUE(silent_closed) << "within the silent set-up timeout";
  // The silent socket closes at about 1 s, so this wait runs to about 2 s, still short of the
  // talker's 3 s. The last wait then spans that moment.
  const bool talker_closed_early = co_await closed_by_peer(talker, 1s);
  EXPECT_FALSE(talker_closed_early) << "a peer mid-handshake gets the full set-up timeout";
  const bool talker_closed = co_await closed_by_peer(talker, 3s);
  EXPECT_TRUE(talker_closed);
}

TEST(Swarm, SilentPeersTimeOutSoonerThanHandshakes) {
  SwarmConfig config;
  config.silent_setup_timeout = 1s;
  config.setup_timeout = 3s;
  Pair p(config);
  p.run(silent_timeout_scenario(p));
}

asio::awaitable<void> pinged_idle_scenario(Pair& p) {
  auto conn = co_await p.client->dial(p.endpoint(), std::nullopt);
  P2P_CO_ASSERT_TRUE(conn);
  // js-libp2p pings every connection on a new stream every 10 s; here more
  // often than the idle timeout.
  for (int i = 0; i < 30 && conn->is_open(); ++i) {
    // The result is ignored, since the last ping may meet a connection that is just closing.
    co_await ping_once(conn, 1s);
    co_await sleep_for(200ms);
  }
  EXPECT_FALSE(conn->is_open()) << "ping streams do not restart the idle clock";
}

TEST(Swarm, PingStreamsDoNotHoldAConnection) {
  SwarmConfig config;
  config.connection.idle_timeout = 2s;
  Pair p(config);
  p.run(pinged_idle_scenario(p));
}

}  // namespace
}  // namespace tarnwick::p2p
