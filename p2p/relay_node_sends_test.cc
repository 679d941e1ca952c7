// How the relay node's answers leave on the wire, seen by a dialer that
// speaks Noise and Yamux by hand over a raw socket: what arrived, and when.
// With Nagle's algorithm on, an answer split over two sends waits for the
// peer's delayed ACK, so these check what leaves together and what does not
// leave early.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "p2p/circuit_relay/client.h"
#include "p2p/multistream/multistream.h"
#include "p2p/relay_node.h"
#include "p2p/swarm/stream_io.h"
#include "p2p/swarm/upgrade.h"
#include "p2p/test_support.h"
#include "p2p/wire/protobuf.h"

namespace tarnwick::p2p {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A dialer driving its own Yamux session: nothing is read from the socket
// unless the test asks.
struct RawDialer {
  explicit RawDialer(asio::any_io_executor ex) : socket(std::move(ex)) {}

  tcp::socket socket;
  std::optional<UpgradedConnection> up;

  asio::awaitable<bool> connect(tcp::endpoint relay, PeerId relay_id, const Ed25519KeyPair& key) {
    auto [ec] = co_await socket.async_connect(relay, use_tuple);
    if (ec) co_return false;
    NoiseCredentials credentials(key);
    up = co_await upgrade_outbound(socket, credentials, relay_id, YamuxConfig{}, nullptr);
    if (!up) co_return false;
    up->session.on_bytes(up->early_plaintext);
    co_return true;
  }

  asio::awaitable<bool> send_output() {
    Bytes sealed;
    if (!up->transport.seal(up->session.take_output(), sealed)) co_return false;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(sealed), use_tuple);
    co_return !ec;
  }

  // Feeds whatever the socket holds right now to the session, without waiting.
  bool take_available() {
    boost::system::error_code ec;
    const std::size_t n = socket.available(ec);
    if (ec) return false;
    if (n == 0) return true;
    Bytes cipher(n);
    asio::read(socket, asio::buffer(cipher), ec);
    Bytes plain;
    return !ec && up->transport.open(cipher, plain) && up->session.on_bytes(plain);
  }

  // Waits up to 5 s for the socket to become readable, then takes what is there.
  asio::awaitable<bool> take_next() {
    asio::steady_timer limit(socket.get_executor(), 5s);
    auto r = co_await (socket.async_wait(tcp::socket::wait_read, use_tuple) || limit.async_wait(use_tuple));
    if (r.index() != 0) co_return false;
    co_return take_available();
  }
};

// What the destination's stop handler saw of the dialer when the relay's
// STOP request reached it.
struct AtStop {
  bool seen = false;
  std::optional<YamuxStreamState> hop;
};

struct Harness {
  Harness() {
    RelayNodeOptions options;
    options.listen_host = "127.0.0.1";
    node = *RelayNode::build(std::move(options));
    asio::co_spawn(io, node->run(io.get_executor(), 0), asio::detached);
  }

  void run(std::function<asio::awaitable<void>()> scenario) {
    asio::co_spawn(io, scenario(), [this](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "scenario threw";
      finished = true;
      asio::post(*node->strand(), [n = node] { n->shutdown(); });
      for (auto& c : clients) asio::post(c->strand(), [c] { c->close_all(); });
      auto stopper = std::make_shared<asio::steady_timer>(io, 200ms);
      stopper->async_wait([this, stopper](auto) { io.stop(); });
    });
    io.run_for(60s);
    EXPECT_TRUE(finished) << "scenario did not finish in time";
  }

  asio::awaitable<bool> listening() {
    for (int i = 0; i < 400 && node->listening_port() == 0; ++i) co_await sleep_for(5ms);
    co_return node->listening_port() != 0;
  }
  tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), node->listening_port()}; }

  std::deque<Ed25519KeyPair> keys;  // before io: outlive every coroutine frame
  asio::io_context io;
  std::shared_ptr<RelayNode> node;
  std::vector<std::shared_ptr<Swarm>> clients;
  bool finished = false;
};

// Looks at the dialer's side before answering OK; then echoes what the
// circuit brings, in two writes a moment apart.
asio::awaitable<void> look_then_accept(std::shared_ptr<Stream> stream, RawDialer* dialer, std::uint32_t hop,
                                       AtStop* at_stop) {
  at_stop->seen = dialer->take_available();
  at_stop->hop = dialer->up->session.stream_state(hop);
  const auto request = co_await accept_stop(*stream, RelayStatus::Ok, SteadyClock::now() + 5s);
  if (!request) co_return;
  Bytes buf;
  const auto r = co_await stream->read_some(buf, 1024, SteadyClock::now() + 5s);
  if (r != Stream::ReadResult::Data) co_return;
  const bool first = co_await stream->write_all(ByteView(buf).first(1));
  if (!first) co_return;
  co_await sleep_for(20ms);
  co_await stream->write_all(ByteView(buf).subspan(1));
  co_await sleep_for(5s);  // the dialer ends the circuit
}

// The relay echoes the dialer's hop proposal and answers its CONNECT; both
// must leave in one send after the destination accepted, not the echo ahead
// of the answer. The relayed pieces that follow each ask for an ACK.
asio::awaitable<void> lazy_connect_scenario(Harness& h) {
  const bool up = co_await h.listening();
  P2P_CO_ASSERT_TRUE(up);
  auto executor = co_await asio::this_coro::executor;

  RawDialer dialer(executor);
  const auto& dialer_key = h.keys.emplace_back(Ed25519KeyPair::generate());
  const bool connected = co_await dialer.connect(h.endpoint(), h.node->peer_id(), dialer_key);
  P2P_CO_ASSERT_TRUE(connected);
  YamuxSession& session = dialer.up->session;
  const auto hop = session.open_stream();
  P2P_CO_ASSERT_TRUE(hop.has_value());

  AtStop at_stop;
  const auto& listener_key = h.keys.emplace_back(Ed25519KeyPair::generate());
  auto listener = std::make_shared<Swarm>(asio::make_strand(h.io), listener_key, SwarmConfig{});
  h.clients.push_back(listener);
  RawDialer* raw = &dialer;
  AtStop* seen = &at_stop;
  const std::uint32_t hop_id = *hop;
  listener->handle(
      std::string(STOP_PROTOCOL_ID),
      [raw, hop_id, seen](std::shared_ptr<Stream> s) { return look_then_accept(std::move(s), raw, hop_id, seen); },
      KeepAlive::Yes);
  auto relay_conn = co_await listener->dial(h.endpoint(), h.node->peer_id());
  P2P_CO_ASSERT_TRUE(relay_conn != nullptr);
  const auto reservation = co_await request_reservation(relay_conn, SteadyClock::now() + 5s);
  P2P_CO_ASSERT_TRUE(reservation && reservation->status == static_cast<std::uint64_t>(RelayStatus::Ok));

  // Proposal and CONNECT in one go, without waiting for the echo.
  Bytes request = MultistreamInitiator(std::string(HOP_PROTOCOL_ID)).start();
  HopMessage connect;
  connect.type = static_cast<std::uint64_t>(HopType::Connect);
  connect.peer = RelayPeer{listener->local_peer().bytes(), {}};
  append_delimited(request, encode_hop(connect));
  session.write(*hop, request);
  const bool sent = co_await dialer.send_output();
  P2P_CO_ASSERT_TRUE(sent);

  // Bounded: the relay's identify and ping streams arrive meanwhile.
  std::optional<YamuxStreamState> first;
  for (int i = 0; i < 50 && !first; ++i) {
    const bool got = co_await dialer.take_next();
    P2P_CO_ASSERT_TRUE(got);
    const auto st = session.stream_state(*hop);
    if (st && (st->acknowledged || st->readable > 0)) first = st;
  }
  EXPECT_TRUE(at_stop.seen) << "the destination was asked";
  P2P_CO_ASSERT_TRUE(at_stop.hop.has_value());
  EXPECT_FALSE(at_stop.hop->acknowledged) << "nothing of the hop stream left before the destination accepted";
  EXPECT_EQ(at_stop.hop->readable, 0u);

  // The ACK, the echo and STATUS OK came in together.
  P2P_CO_ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->acknowledged);
  Bytes answer;
  session.read(*hop, answer, 4096);
  MultistreamInitiator initiator{std::string(HOP_PROTOCOL_ID)};
  P2P_CO_ASSERT_EQ(initiator.on_bytes(answer), NegotiationState::Selected);
  Bytes rest = initiator.take_leftover();
  ByteView rest_view(rest);
  DelimitedReader reader(MAX_RELAY_MESSAGE_BYTES);
  P2P_CO_ASSERT_EQ(reader.feed(rest_view), DelimitedReader::Status::Done);
  EXPECT_TRUE(rest_view.empty());
  const auto status = decode_hop(reader.message());
  P2P_CO_ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, static_cast<std::uint64_t>(RelayStatus::Ok));

  // Relayed data: the destination answers in two pieces 20 ms apart; each
  // reaches the dialer with a Ping, which the dialer's session answers.
  session.take_output();
  session.write(*hop, testing::bytes_of("ab"));
  const bool data_sent = co_await dialer.send_output();
  P2P_CO_ASSERT_TRUE(data_sent);
  std::size_t relayed = 0;
  int pieces_with_ping = 0;
  for (int i = 0; i < 50 && relayed < 2; ++i) {
    const bool got = co_await dialer.take_next();
    P2P_CO_ASSERT_TRUE(got);
    Bytes piece;
    const std::size_t n = session.read(*hop, piece, 4096);
    const Bytes answered = session.take_output();  // pings answered, window updates
    // A Ping ACK: type 2, flags 0x0002.
    bool pinged = false;
    for (std::size_t at = 0; at + 12 <= answered.size(); at += 12)
      if (answered[at + 1] == 2 && answered[at + 3] == 2) pinged = true;
    if (n > 0 && pinged) ++pieces_with_ping;
    relayed += n;
  }
  EXPECT_EQ(relayed, 2u);
  EXPECT_EQ(pieces_with_ping, 2) << "each relayed piece asked for an ACK";
  session.reset(*hop);
  co_await dialer.send_output();
}

TEST(RelayNodeSends, ConnectAnswerLeavesWithTheEchoAndRelayedPiecesAskForAnAck) {
  Harness h;
  h.run([&h] { return lazy_connect_scenario(h); });
}

}  // namespace
}  // namespace tarnwick::p2p
