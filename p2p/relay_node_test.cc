/*
 * Drives a real relay node over loopback TCP with real client swarms and checks its answers, its
 * limits and its log lines. Each scenario is a coroutine that waits for the listener, dials
 * clients, makes reservations or circuits and compares what both ends saw. The node, the clients
 * and the scenario share one io_context run by the test's thread, so they interleave only where a
 * coroutine suspends, and the log list, inboxes and flags need no lock. When the scenario ends,
 * the harness shuts the node and clients down and stops the context, because a listening node does
 * not return by itself.
 */
#include "p2p/relay_node.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <set>

#include "p2p/circuit_relay/client.h"
#include "p2p/identify/identify_service.h"
#include "p2p/identity/voucher.h"
#include "p2p/swarm/stream_io.h"
#include "p2p/test_support.h"
#include "p2p/wire/protobuf.h"

namespace tarnwick::p2p {
namespace {

using namespace std::chrono_literals;

struct LogLine {
  LogLevel level;
  // An own copy, because the sink is handed a string_view that need not outlive the call.
  std::string text;
};

// What a client's stop handler saw of the circuits offered to it.
struct Inbox {
  // Looked at after each chunk; false turns the circuit into a plain sink, so bytes flow one way.
  bool echo = true;
  int circuits = 0;
  // Taken from the latest STOP request accepted, so with several circuits the last one wins.
  std::optional<PeerId> source;
  // A total over every circuit this inbox has served, not a count per circuit.
  std::size_t received = 0;
  bool eof = false;
  bool reset = false;
  std::vector<std::shared_ptr<Stream>> open;  // circuits kept open
};

// Accepts a circuit with OK, then reads until the stream ends, echoing if asked. It passes no
// deadline to the read, so a circuit left idle by a test stays open until one end or the relay
// ends it. The inbox is shared, since several circuits of one client may be served at once.
asio::awaitable<void> serve_stop(std::shared_ptr<Stream> stream, std::shared_ptr<Inbox> inbox) {
  const auto request = co_await accept_stop(*stream, RelayStatus::Ok, SteadyClock::now() + 5s);
  if (!request) co_return;
  ++inbox->circuits;
  inbox->source = PeerId::from_bytes(request->peer->id);
  Bytes buf;
  while (true) {
    // Emptied every round so that the count and the echo below cover just the chunk that was read.
    buf.clear();
    const auto r = co_await stream->read_some(buf, 64 * 1024);
    if (r == Stream::ReadResult::Eof) {
      inbox->eof = true;
      // Answers the source's half-close with one of our own. Without it the source would not read
      // Eof, which the scenarios that end a circuit in good order wait for. The flag is set first,
      // so a source that has seen Eof can check it at once.
      stream->close_write();
      break;
    }
    // Anything that is neither data nor a clean end is recorded as a reset.
    if (r != Stream::ReadResult::Data) {
      inbox->reset = true;
      break;
    }
    inbox->received += buf.size();
    if (inbox->echo) {
      const bool written = co_await stream->write_all(buf);
      if (!written) break;
    }
  }
}

// A handle whose parts are shared: the swarm's handlers hold the identify service and the inbox
// themselves, and the harness holds the swarm, so a copy can be dropped while the client keeps
// working.
struct Client {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<IdentifyService> identify;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  PeerId id() const { return swarm->local_peer(); }
};

// Owns the context, the relay under test and its clients. Construction merely queues the node's
// run(); nothing listens or logs until run() or a direct io.run_for() turns the context. The log
// sink and completion handlers capture this, so an instance must stay where it was built.
class Harness {
 public:
  explicit Harness(RelayNodeOptions options = {}, std::uint16_t port = 0) {
    options.listen_host = "127.0.0.1";
    // Replaces a sink or listen host the caller put in the options; the other options reach the
    // node as given.
    options.log = [this](LogLevel level, std::string_view text) { logs.push_back({level, std::string(text)}); };
    auto built = RelayNode::build(std::move(options));
    EXPECT_TRUE(built.has_value());
    node = *built;
    // Set when run() ends in whatever way, an exception included. For a node that listens it stays
    // false while the scenario runs.
    asio::co_spawn(io, node->run(io.get_executor(), port), [this](std::exception_ptr) { node_returned = true; });
  }

  // Builds a client that answers identify and accepts circuits. Passing the same key to several
  // calls gives several clients with one peer ID, which is how limits per peer are tested; without
  // a key each client is a new peer.
  Client client(const Ed25519KeyPair* key = nullptr) {
    // A deque, so the address taken here stays valid when later keys are appended.
    if (!key) key = &keys.emplace_back(Ed25519KeyPair::generate());
    Client c;
    c.swarm = std::make_shared<Swarm>(asio::make_strand(io), *key, SwarmConfig{});
    c.identify = std::make_shared<IdentifyService>(*c.swarm, *key, IdentifyConfig{"test", "test"}, nullptr);
    auto identify = c.identify;
    auto inbox = c.inbox;
    // The relay opens identify streams to its peers, so a client without this handler would not be
    // logged as identified.
    c.swarm->handle(
        std::string(IDENTIFY_PROTOCOL_ID),
        [identify](std::shared_ptr<Stream> s) { return identify->serve(std::move(s)); }, KeepAlive::No);
    c.swarm->handle(
        std::string(STOP_PROTOCOL_ID), [inbox](std::shared_ptr<Stream> s) { return serve_stop(std::move(s), inbox); },
        KeepAlive::Yes);
    // Kept so that run() can close this swarm's connections even after the scenario's own Client
    // is gone.
    clients.push_back(c.swarm);
    return c;
  }

  const Ed25519KeyPair& key() { return keys.emplace_back(Ed25519KeyPair::generate()); }

  // Meaningful once wait_until_listening() has succeeded; before that the port is 0.
  tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), node->listening_port()}; }

  // Runs the scenario (on its own strand), then stops everything.
  void run(std::function<asio::awaitable<void>()> make_scenario) {
    auto strand = asio::make_strand(io);
    // The callable is invoked here, once. Each test's lambda merely calls a free coroutine
    // function taking the harness by reference, so the coroutine's frame does not depend on the
    // lambda's captures.
    asio::co_spawn(strand, make_scenario(), [this](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "scenario threw";
      finished = true;
      // shutdown() has to run on the node's strand, hence the post; strand() is null if the node
      // never got as far as creating one. The handler holds its own reference to the node.
      if (node->strand()) asio::post(*node->strand(), [n = node] { n->shutdown(); });
      for (auto& c : clients) asio::post(c->strand(), [c] { c->close_all(); });
      // Gives the posted closings 200 ms to go out before the context stops. The handler captures
      // the timer's pointer, because destroying the timer would cancel the wait.
      auto stopper = std::make_shared<asio::steady_timer>(io, 200ms);
      stopper->async_wait([this, stopper](auto) { io.stop(); });
    });
    // Caps a scenario that hangs at 60 s; finished is then still false and the test fails instead
    // of blocking.
    io.run_for(60s);
    EXPECT_TRUE(finished) << "scenario did not finish in time";
  }

  // Compares the level and the whole text, so a throttled line that ends in a count of omitted
  // ones would not match its plain form.
  std::size_t count(LogLevel level, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : logs)
      if (l.level == level && l.text == text) ++n;
    return n;
  }

  // Waits (bounded) for a log line to appear.
  asio::awaitable<bool> wait_for_log(LogLevel level, std::string text) {
    // 400 tries of 25 ms, about 10 s in all. A line logged before the call counts too, so there is
    // no race between the event and the wait.
    for (int i = 0; i < 400; ++i) {
      if (count(level, text) > 0) co_return true;
      co_await sleep_for(25ms);
    }
    co_return false;
  }

  asio::awaitable<bool> wait_until_listening() {
    // At most 400 waits of 5 ms, about 2 s. A node that failed to listen keeps port 0 and gives
    // false.
    for (int i = 0; i < 400 && node->listening_port() == 0; ++i) co_await sleep_for(5ms);
    co_return node->listening_port() != 0;
  }

  // Passes the relay's peer ID along with the address; a failed dial gives null, which callers
  // check before going on.
  asio::awaitable<std::shared_ptr<Connection>> connect(Client& c) {
    co_return co_await c.swarm->dial(endpoint(), node->peer_id());
  }

  std::deque<Ed25519KeyPair> keys;  // before io: outlive every coroutine frame
  asio::io_context io;
  std::vector<LogLine> logs;
  std::shared_ptr<RelayNode> node;
  std::vector<std::shared_ptr<Swarm>> clients;
  bool node_returned = false;
  bool finished = false;
};

// A deadline, not a duration: call it anew for each step, or later steps share what is left of the
// first one's 10 s.
SteadyTime soon() { return SteadyClock::now() + 10s; }

// Wall-clock seconds, to compare with a reservation's expiry, which is a point in Unix time; the
// steady clock used for deadlines has no such epoch.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

asio::awaitable<void> startup_scenario(Harness& h) {
  const auto got10 = co_await h.wait_until_listening();
  EXPECT_TRUE(got10);
  const std::string port = std::to_string(h.node->listening_port());
  const std::string id = h.node->peer_id().to_string();
  // The ASSERT_ macros of gtest expand to a plain return, which a coroutine may not contain, hence
  // the P2P_CO_ forms here and co_return ADD_FAILURE() elsewhere. This one guards the indexing
  // below.
  P2P_CO_ASSERT_TRUE(h.logs.size() >= 4u);
  // The starting and connect lines show the port as it was asked for, here 0; the listening line
  // further down shows the one actually bound.
  EXPECT_EQ(h.logs[0].text, "libp2p Circuit Relay server starting on port 0");
  EXPECT_EQ(h.logs[1].text, "Relay PeerId: " + id);
  EXPECT_EQ(h.logs[2].text, "Clients can connect via: /ip4/<SERVER_IP>/tcp/0/p2p/" + id);
  EXPECT_EQ(h.logs[3].text, "libp2p relay listening on /ip4/127.0.0.1/tcp/" + port + "/p2p/" + id);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(h.logs[static_cast<std::size_t>(i)].level, LogLevel::Info);
  // The base58 text of a peer ID that embeds an Ed25519 public key starts this way.
  EXPECT_EQ(id.substr(0, 8), "12D3KooW");
}

TEST(RelayNode, LogsItsStartInOrder) {
  Harness h;
  h.run([&h] { return startup_scenario(h); });
}

TEST(RelayNode, EveryBuildHasAFreshIdentity) {
  auto a = RelayNode::build({});
  auto b = RelayNode::build({});
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE((*a)->peer_id(), (*b)->peer_id());
}

TEST(RelayNode, APortInUseGivesOneErrorLine) {
  asio::io_context io;
  // Binds and listens on a port the system picks, and holds it to the end of the test. Its context
  // need not run, since the kernel keeps the port taken.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  Harness h({}, port);
  // No scenario is needed: with listening failed, the context runs out of work and run_for()
  // returns, so 5 s is an upper bound.
  h.io.run_for(5s);
  EXPECT_TRUE(h.node_returned);
  ASSERT_EQ(h.logs.size(), 1u);
  EXPECT_EQ(h.logs[0].level, LogLevel::Error);
  const std::string prefix = "libp2p relay failed to listen on port " + std::to_string(port) + ": ";
  // The prefix alone is compared, because the system's error text after it differs between
  // platforms.
  EXPECT_EQ(h.logs[0].text.substr(0, prefix.size()), prefix);
  EXPECT_GT(h.logs[0].text.size(), prefix.size()) << "the error text follows";
}

asio::awaitable<void> identify_scenario(Harness& h) {
  const auto got11 = co_await h.wait_until_listening();
  EXPECT_TRUE(got11);
  Client c = h.client();
  auto conn = co_await h.connect(c);
  if (!conn) co_return ADD_FAILURE() << "dial failed";
  const auto info = co_await request_identify(conn, soon());
  if (!info) co_return ADD_FAILURE() << "no identify answer";
  EXPECT_EQ(info->protocol_version, "/tarnwick/relay/1.0.0");
  EXPECT_EQ(info->agent_version, "tarnwick-relay/1.0.0");
  // A set, because the order of the protocols is not part of the check. The comparison is exact,
  // so a protocol added to the relay has to be added here too.
  const std::set<std::string> protocols(info->protocols.begin(), info->protocols.end());
  EXPECT_EQ(protocols, (std::set<std::string>{"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0",
                                              "/libp2p/circuit/relay/0.2.0/hop"}));
  P2P_CO_ASSERT_TRUE(info->public_key);
  EXPECT_EQ(PeerId::from_public_key(*info->public_key), h.node->peer_id());
  P2P_CO_ASSERT_TRUE(info->observed_addr);
  // The relay reports the address it saw the client at. On loopback nothing translates addresses,
  // so that equals the client's own local end.
  EXPECT_EQ(Multiaddr::from_bytes(*info->observed_addr), conn->info().local_addr);
  // With no announce addresses configured, the one entry is the address this connection came in
  // on, and it carries no /p2p part, unlike the address in a reservation.
  P2P_CO_ASSERT_EQ(info->listen_addrs.size(), 1u);
  EXPECT_EQ(Multiaddr::from_bytes(info->listen_addrs[0])->to_string(),
            "/ip4/127.0.0.1/tcp/" + std::to_string(h.node->listening_port()));
  const auto got12 = co_await ping_once(conn, 5s);
  EXPECT_TRUE(got12);

  const std::string peer = c.id().to_string();
  // The relay logs on its own strand and may be a little behind the client's view, so these lines
  // are waited for rather than counted at once.
  const auto got13 = co_await h.wait_for_log(LogLevel::Debug, "peer connected: " + peer);
  EXPECT_TRUE(got13);
  const auto got14 = co_await h.wait_for_log(LogLevel::Debug, "identified peer " + peer);
  EXPECT_TRUE(got14) << "the relay asks each peer";
  conn->close();
  const auto got15 = co_await h.wait_for_log(LogLevel::Debug, "peer disconnected: " + peer);
  EXPECT_TRUE(got15);
}

TEST(RelayNode, IdentifiesItselfAnswersPingAndLogsPeers) {
  Harness h;
  h.run([&h] { return identify_scenario(h); });
}

asio::awaitable<void> reserve_and_relay_scenario(Harness& h) {
  const auto got16 = co_await h.wait_until_listening();
  EXPECT_TRUE(got16);
  Client a = h.client();
  Client b = h.client();
  auto a_conn = co_await h.connect(a);
  auto b_conn = co_await h.connect(b);
  if (!a_conn || !b_conn) co_return ADD_FAILURE() << "dial failed";

  const auto reply = co_await request_reservation(a_conn, soon());
  if (!reply) co_return ADD_FAILURE() << "no reservation answer";
  EXPECT_EQ(reply->type, static_cast<std::uint64_t>(HopType::Status));
  EXPECT_EQ(reply->status, static_cast<std::uint64_t>(RelayStatus::Ok));
  if (!reply->reservation) co_return ADD_FAILURE() << "no reservation";
  const auto& r = *reply->reservation;
  // The expected lifetime is an hour, with 10 s of slack either way. If the grant at T expires at
  // T+3600 and this check runs at T+1, the bounds are T+3591 and T+3611.
  EXPECT_GE(r.expire, unix_now() + 3590);
  EXPECT_LE(r.expire, unix_now() + 3610);
  P2P_CO_ASSERT_EQ(r.addrs.size(), 1u);
  EXPECT_EQ(Multiaddr::from_bytes(r.addrs[0])->to_string(),
            "/ip4/127.0.0.1/tcp/" + std::to_string(h.node->listening_port()) + "/p2p/" + h.node->peer_id().to_string());
  P2P_CO_ASSERT_TRUE(r.voucher);
  // The voucher must tell the same story as the reply: this relay, this peer and the same expiry
  // second.
  const auto voucher = open_voucher(*r.voucher);
  P2P_CO_ASSERT_TRUE(voucher);
  EXPECT_EQ(voucher->relay, h.node->peer_id());
  EXPECT_EQ(voucher->peer, a.id());
  EXPECT_EQ(voucher->expiration, r.expire);
  P2P_CO_ASSERT_TRUE(reply->limit);
  EXPECT_EQ(reply->limit->duration, 120u);
  // 128 x 1024 bytes; data_limit_scenario sends exactly this much.
  EXPECT_EQ(reply->limit->data, 131072u);
  const std::string accepted = "relay reservation accepted for peer " + a.id().to_string();
  // Counted without waiting, so the relay has to log a reservation before its answer reaches the
  // client.
  EXPECT_EQ(h.count(LogLevel::Info, accepted), 1u);

  const auto renewal = co_await request_reservation(a_conn, soon());
  EXPECT_TRUE(renewal && renewal->status == static_cast<std::uint64_t>(RelayStatus::Ok));
  EXPECT_EQ(h.count(LogLevel::Info, accepted), 2u) << "a renewal logs again";

  auto circuit = co_await request_circuit(b_conn, a.id(), soon());
  // A refusal leaves the stream null while the answer still carries the status, which the refusal
  // tests rely on.
  if (!circuit.stream) co_return ADD_FAILURE() << "circuit refused";
  P2P_CO_ASSERT_TRUE(circuit.answer->limit);
  EXPECT_EQ(circuit.answer->limit->duration, 120u);
  EXPECT_EQ(h.count(LogLevel::Info, "relay circuit " + b.id().to_string() + " -> " + a.id().to_string()), 1u);

  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const auto got17 = co_await circuit.stream->write_all(hello, soon());
  EXPECT_TRUE(got17);
  const auto echoed = co_await read_exact(*circuit.stream, hello.size(), soon());
  EXPECT_EQ(echoed, hello) << "bytes go both ways through the relay";
  // Readable without waiting: the inbox was filled in before the echo that has just arrived was
  // sent.
  EXPECT_EQ(a.inbox->source, b.id()) << "the stop request names the source";
  // The half-close travels through the relay to a, whose handler closes its side in turn, and that
  // comes back here as Eof. Both directions are thereby shown to end cleanly.
  circuit.stream->close_write();
  Bytes rest;
  const auto got18 = co_await circuit.stream->read_some(rest, 10, soon());
  EXPECT_EQ(got18, Stream::ReadResult::Eof);
  EXPECT_TRUE(a.inbox->eof);
}

TEST(RelayNode, ReservesRenewsAndRelaysACircuit) {
  Harness h;
  h.run([&h] { return reserve_and_relay_scenario(h); });
}

asio::awaitable<void> data_limit_scenario(Harness& h) {
  const bool listening = co_await h.wait_until_listening();
  EXPECT_TRUE(listening);
  Client a = h.client();
  Client b = h.client();
  a.inbox->echo = false;  // one direction only, so the count is all B's
  auto a_conn = co_await h.connect(a);
  auto b_conn = co_await h.connect(b);
  if (!a_conn || !b_conn) co_return ADD_FAILURE();
  // The reply is not looked at, since without a reservation the circuit request below fails the
  // test anyway.
  co_await request_reservation(a_conn, soon());
  auto circuit = co_await request_circuit(b_conn, a.id(), soon());
  if (!circuit.stream) co_return ADD_FAILURE();
  // The whole budget gets through...
  const Bytes budget(131072, 0x42);
  const bool sent = co_await circuit.stream->write_all(budget, soon());
  EXPECT_TRUE(sent);
  // A finished write does not mean the bytes have crossed the relay, so the far end is polled, for
  // about 4 s at most.
  for (int i = 0; i < 400 && a.inbox->received < budget.size(); ++i) co_await sleep_for(10ms);
  EXPECT_EQ(a.inbox->received, budget.size());
  EXPECT_FALSE(a.inbox->reset);
  // ...and one byte more ends the circuit.
  const Bytes one(1, 0x43);
  // The result is ignored, because the reset may arrive while this write is still under way.
  co_await circuit.stream->write_all(one, soon());
  Bytes sink;
  const auto r = co_await circuit.stream->read_some(sink, 1024, soon());
  EXPECT_EQ(r, Stream::ReadResult::Reset) << "the relay resets the circuit";
  // The reset reaches the two ends separately, so b having seen it does not mean that a has.
  for (int i = 0; i < 100 && !a.inbox->reset; ++i) co_await sleep_for(10ms);
  EXPECT_TRUE(a.inbox->reset);
  EXPECT_EQ(a.inbox->received, budget.size()) << "nothing past the limit was relayed";
}

TEST(RelayNode, DataLimitEndsACircuit) {
  Harness h;
  h.run([&h] { return data_limit_scenario(h); });
}

asio::awaitable<void> fifth_circuit_scenario(Harness& h) {
  const auto got20 = co_await h.wait_until_listening();
  EXPECT_TRUE(got20);
  Client a = h.client();
  Client b = h.client();
  auto a_conn = co_await h.connect(a);
  auto b_conn = co_await h.connect(b);
  if (!a_conn || !b_conn) co_return ADD_FAILURE();
  co_await request_reservation(a_conn, soon());
  // Holds the accepted streams so that all four circuits are open at the same time when the fifth
  // is asked for.
  std::vector<std::shared_ptr<Stream>> held;
  for (int i = 0; i < 4; ++i) {
    auto circuit = co_await request_circuit(b_conn, a.id(), soon());
    EXPECT_TRUE(circuit.stream) << i;
    held.push_back(circuit.stream);
  }
  auto fifth = co_await request_circuit(b_conn, a.id(), soon());
  P2P_CO_ASSERT_TRUE(fifth.answer);
  EXPECT_EQ(fifth.answer->status, static_cast<std::uint64_t>(RelayStatus::ResourceLimitExceeded));
  EXPECT_FALSE(fifth.stream);
  // Still four: the refused attempt must not be logged as a circuit.
  EXPECT_EQ(h.count(LogLevel::Info, "relay circuit " + b.id().to_string() + " -> " + a.id().to_string()), 4u);

  // Ending one circuit frees a slot.
  held.back()->close_write();
  Bytes rest;
  // Waits for a's own half-close to come back; the pause after it gives the relay time to drop the
  // circuit and free its slot.
  co_await held.back()->read_some(rest, 10, soon());
  held.pop_back();
  co_await sleep_for(100ms);
  auto again = co_await request_circuit(b_conn, a.id(), soon());
  EXPECT_TRUE(again.stream);
}

TEST(RelayNode, TheFifthCircuitOfAPeerIsRefused) {
  Harness h;
  h.run([&h] { return fifth_circuit_scenario(h); });
}

asio::awaitable<void> no_reservation_scenario(Harness& h) {
  const auto got21 = co_await h.wait_until_listening();
  EXPECT_TRUE(got21);
  Client b = h.client();
  Client c = h.client();
  auto b_conn = co_await h.connect(b);
  auto c_conn = co_await h.connect(c);
  if (!b_conn || !c_conn) co_return ADD_FAILURE();
  const auto stranger = PeerId::from_public_key(Ed25519KeyPair::generate().public_key_proto());
  // Two ways to have no reservation: a peer that never connected, and one that is connected but
  // did not ask. Both must get the same status.
  for (const PeerId& target : {stranger, c.id()}) {
    auto circuit = co_await request_circuit(b_conn, target, soon());
    P2P_CO_ASSERT_TRUE(circuit.answer);
    EXPECT_EQ(circuit.answer->status, static_cast<std::uint64_t>(RelayStatus::NoReservation));
  }
  EXPECT_EQ(c.inbox->circuits, 0) << "no stop stream was opened";
}

TEST(RelayNode, ConnectWithoutReservationIsRefused) {
  Harness h;
  h.run([&h] { return no_reservation_scenario(h); });
}

asio::awaitable<void> fifth_reservation_scenario(Harness& h) {
  const auto got22 = co_await h.wait_until_listening();
  EXPECT_TRUE(got22);
  const Ed25519KeyPair& key = h.key();
  std::vector<Client> connections;
  std::vector<std::shared_ptr<Connection>> conns;
  // Five connections under one key are one peer to the relay, so the limit met below is per peer
  // rather than per connection.
  for (int i = 0; i < 5; ++i) {
    connections.push_back(h.client(&key));
    conns.push_back(co_await h.connect(connections.back()));
    if (!conns.back()) co_return ADD_FAILURE();
  }
  for (int i = 0; i < 4; ++i) {
    const auto reply = co_await request_reservation(conns[static_cast<std::size_t>(i)], soon());
    EXPECT_TRUE(reply && reply->status == static_cast<std::uint64_t>(RelayStatus::Ok)) << i;
  }
  const auto fifth = co_await request_reservation(conns[4], soon());
  P2P_CO_ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->status, static_cast<std::uint64_t>(RelayStatus::ResourceLimitExceeded));
  EXPECT_FALSE(fifth->reservation);
  const PeerId peer = PeerId::from_public_key(key.public_key_proto());
  // Four acceptances and no fifth; the loop below then checks that the denial caused no warning or
  // error either.
  EXPECT_EQ(h.count(LogLevel::Info, "relay reservation accepted for peer " + peer.to_string()), 4u);
  for (const auto& l : h.logs) {
    EXPECT_NE(l.level, LogLevel::Warn) << l.text;
    EXPECT_NE(l.level, LogLevel::Error) << l.text;
  }
}

TEST(RelayNode, APeerHoldingFourReservationsIsDeniedAFifthSilently) {
  Harness h;
  h.run([&h] { return fifth_reservation_scenario(h); });
}

asio::awaitable<void> timeout_scenario(Harness& h) {
  const auto got23 = co_await h.wait_until_listening();
  EXPECT_TRUE(got23);
  Client a = h.client();
  Client b = h.client();
  auto a_conn = co_await h.connect(a);
  auto b_conn = co_await h.connect(b);
  if (!a_conn || !b_conn) co_return ADD_FAILURE();
  co_await request_reservation(a_conn, soon());
  // The client does not renew, so the reservation of 1 s runs out well within the 10 s this waits.
  const auto got24 = co_await h.wait_for_log(LogLevel::Debug, "relay reservation timed out for " + a.id().to_string());
  EXPECT_TRUE(got24);
  auto circuit = co_await request_circuit(b_conn, a.id(), soon());
  P2P_CO_ASSERT_TRUE(circuit.answer);
  EXPECT_EQ(circuit.answer->status, static_cast<std::uint64_t>(RelayStatus::NoReservation));
}

TEST(RelayNode, ReservationsTimeOut) {
  RelayNodeOptions options;
  options.limits.reservation_duration = 1s;
  Harness h(options);
  h.run([&h] { return timeout_scenario(h); });
}

asio::awaitable<void> duration_scenario(Harness& h) {
  const auto got25 = co_await h.wait_until_listening();
  EXPECT_TRUE(got25);
  Client a = h.client();
  Client b = h.client();
  auto a_conn = co_await h.connect(a);
  auto b_conn = co_await h.connect(b);
  if (!a_conn || !b_conn) co_return ADD_FAILURE();
  co_await request_reservation(a_conn, soon());
  auto circuit = co_await request_circuit(b_conn, a.id(), soon());
  if (!circuit.stream) co_return ADD_FAILURE();
  // The limit told to the source follows the configured duration, not the default of 120 s.
  EXPECT_EQ(circuit.answer->limit->duration, 1u);
  Bytes sink;
  // Neither end sends or closes anything, so the reset can come from the relay's time limit alone,
  // after about 1 s of the 10 s allowed.
  const auto got26 = co_await circuit.stream->read_some(sink, 10, soon());
  EXPECT_EQ(got26, Stream::ReadResult::Reset) << "the circuit is cut when its time is up";
}

TEST(RelayNode, CircuitsEndAtTheirDurationLimit) {
  RelayNodeOptions options;
  options.limits.max_circuit_duration = 1s;
  Harness h(options);
  h.run([&h] { return duration_scenario(h); });
}

asio::awaitable<void> malformed_hop_scenario(Harness& h) {
  const auto got27 = co_await h.wait_until_listening();
  EXPECT_TRUE(got27);
  Client b = h.client();
  auto conn = co_await h.connect(b);
  if (!conn) co_return ADD_FAILURE();
  // Message bodies without their length prefix, which write_delimited() adds. A well-formed
  // message of the wrong kind is told apart from one that cannot be used: the first gets
  // UnexpectedMessage, the others MalformedMessage.
  const struct {
    const char* why;
    Bytes request;
    RelayStatus expected;
  } cases[] = {
      {"not protobuf", {0xff, 0xff}, RelayStatus::MalformedMessage},
      {"no type", {}, RelayStatus::MalformedMessage},
      {"STATUS as a request", encode_hop(hop_status(RelayStatus::Ok)), RelayStatus::UnexpectedMessage},
      {"CONNECT without a peer", {0x08, 0x01}, RelayStatus::MalformedMessage},
      {"CONNECT to a bad PeerId", {0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0xff, 0xff}, RelayStatus::MalformedMessage},
      {"unknown type", {0x08, 0x07}, RelayStatus::MalformedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new stream for each case on the same connection, so every later case also shows that the
    // earlier bad requests did not cost the connection.
    auto stream = conn->open_stream();
    const auto agreed = co_await negotiate_outbound(*stream, std::string(HOP_PROTOCOL_ID), soon());
    P2P_CO_ASSERT_EQ(agreed, Negotiation::Selected);
    const bool written = co_await write_delimited(*stream, c.request, soon());
    P2P_CO_ASSERT_TRUE(written);
    const auto reply = co_await read_delimited(*stream, 4096, soon());
    P2P_CO_ASSERT_TRUE(reply);
    const auto decoded = decode_hop(*reply);
    P2P_CO_ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status, static_cast<std::uint64_t>(c.expected));
  }
  // An oversized request just ends the stream; the connection carries on.
  auto stream = conn->open_stream();
  co_await negotiate_outbound(*stream, std::string(HOP_PROTOCOL_ID), soon());
  // The length prefix is valid and the body is simply too long, so the relay resets the stream
  // instead of answering with a status.
  Bytes huge = delimited(Bytes(5000, 0));
  co_await stream->write_all(huge, soon());
  Bytes sink;
  const auto got28 = co_await stream->read_some(sink, 10, soon());
  EXPECT_EQ(got28, Stream::ReadResult::Reset);
  const auto got29 = co_await ping_once(conn, 5s);
  EXPECT_TRUE(got29);
}

TEST(RelayNode, MalformedHopRequestsGetStatusAnswers) {
  Harness h;
  h.run([&h] { return malformed_hop_scenario(h); });
}

asio::awaitable<void> keep_alive_scenario(Harness& h) {
  const bool listening = co_await h.wait_until_listening();
  EXPECT_TRUE(listening);
  Client a = h.client();
  Client b = h.client();
  Client c = h.client();
  auto a_conn = co_await h.connect(a);
  auto b_conn = co_await h.connect(b);
  auto c_conn = co_await h.connect(c);
  if (!a_conn || !b_conn || !c_conn) co_return ADD_FAILURE();
  const auto reserved = co_await request_reservation(a_conn, soon());
  P2P_CO_ASSERT_TRUE(reserved && reserved->status == static_cast<std::uint64_t>(RelayStatus::Ok));
  auto circuit = co_await request_circuit(c_conn, a.id(), soon());
  P2P_CO_ASSERT_TRUE(circuit.stream);

  // b only pings and identifies, more often than the idle timeout, as
  // js-libp2p does every 10 s; the relay pings and identifies every peer too.
  for (int i = 0; i < 20 && b_conn->is_open(); ++i) {
    // The results are ignored here and below, as the relay may close the connection in the middle
    // of a round.
    co_await ping_once(b_conn, 1s);
    co_await request_identify(b_conn, SteadyClock::now() + 1s);
    co_await sleep_for(300ms);
  }
  EXPECT_FALSE(b_conn->is_open()) << "identify and ping do not hold a connection";
  EXPECT_TRUE(a_conn->is_open()) << "a reservation does";
  EXPECT_TRUE(c_conn->is_open()) << "so does a circuit";

  // Once its circuit ends, the source's connection idles out too.
  circuit.stream->reset();
  circuit.stream.reset();
  // Waits up to 5 s, which leaves room for the 2 s idle timeout to run from the end of the
  // circuit.
  for (int i = 0; i < 100 && c_conn->is_open(); ++i) co_await sleep_for(50ms);
  EXPECT_FALSE(c_conn->is_open());
  EXPECT_TRUE(a_conn->is_open());
}

TEST(RelayNode, OnlyReservationsAndCircuitsHoldConnections) {
  RelayNodeOptions options;
  // Shortens the relay's timeout alone; clients keep the default SwarmConfig. The ping interval is
  // set below it so that the relay's own pings also fall inside the idle period.
  options.swarm.connection.idle_timeout = 2s;
  options.ping.interval = 1s;
  Harness h(options);
  h.run([&h] { return keep_alive_scenario(h); });
}

asio::awaitable<void> refusal_log_scenario(Harness& h) {
  const bool listening = co_await h.wait_until_listening();
  EXPECT_TRUE(listening);
  const auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < 12; ++i) {
    // The reference is valid for this round only, since the vector may move its sockets as it
    // grows. The vector keeps all of them open to the end.
    tcp::socket& socket = sockets.emplace_back(ex);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    // Another loopback address as the source, so that these attempts are counted apart from
    // 127.0.0.1.
    socket.bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0), ec);
    co_await socket.async_connect(h.endpoint(), use_tuple);
    if (i < 2) {
      // Two handshakes begun fill the address's set-ups: a silent one
      // would give way to the next socket instead of refusing it.
      const Bytes partial = testing::bytes_of("\x13/multistream");
      // The first byte announces a 19-byte multistream line, of which 12 bytes follow, so the
      // relay is left waiting for the rest and the set-up stays pending.
      co_await asio::async_write(socket, asio::buffer(partial), use_tuple);
      // Lets the relay read both partial handshakes before the third socket arrives.
      if (i == 1) co_await sleep_for(200ms);
    }
  }
  const std::string refused =
      "libp2p relay refused a connection from 127.0.0.2: too many set-ups in progress from that address";
  const bool logged = co_await h.wait_for_log(LogLevel::Warn, refused);
  EXPECT_TRUE(logged);
  // Time for further refusals to be logged, so that a missing throttle would show up in the count.
  co_await sleep_for(200ms);
  EXPECT_EQ(h.count(LogLevel::Warn, refused), 1u) << "ten refusals, one line per interval";
}

TEST(RelayNode, RefusalsAreLoggedAtMostOncePerInterval) {
  RelayNodeOptions options;
  // Of the 12 sockets, two occupy the set-ups and the remaining ten are refused.
  options.swarm.max_pending_setups_per_ip = 2;
  Harness h(options);
  h.run([&h] { return refusal_log_scenario(h); });
}

}  // namespace
}  // namespace tarnwick::p2p
