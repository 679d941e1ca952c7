// The connection against a scripted peer on loopback: each exchange reads
// the exact bytes of the commands expected and answers with scripted bytes,
// so every way the peer can cut, stall or misbehave is tried in turn.
#include "relay/redis/redis_connection.h"

#include "http/use_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using http::use_tuple;

// Drives a RedisConnection against a fake server in the same thread and io_context, so that no
// real Redis is needed and the timing of every fault is under the test's control. A test gives
// ScriptedPeer a list of exchanges, connects to its port, and then pumps the io_context through
// run_until_ready until the futures of the client's coroutines are ready. What the client sent
// wrongly ends up in the peer's mismatch text, and what the client made of the answers comes back
// as results to compare. The io_context must be declared before the peer, whose sockets and
// coroutine run on it.
struct Exchange {
  std::string expect;  // the exact bytes the client must send
  std::string answer;
};
// What the peer does after the last exchange: Close gives the client an end of stream, Stall
// leaves it to its own timers.
enum class Then { Close, Stall };

// Serves one connection through its exchanges, then closes it or keeps it
// open, silent, for as long as the peer lives.
class ScriptedPeer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so a client may
  // connect before the accept in run() has started.
  explicit ScriptedPeer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  RedisUri uri() const { return RedisUri{.host = "127.0.0.1", .port = port()}; }

  // The script is moved into the coroutine's frame and so outlives this call. Nothing is served
  // until the test runs the io_context.
  void serve(std::vector<Exchange> script, Then then) {
    asio::co_spawn(acceptor_.get_executor(), run(this, std::move(script), then), asio::detached);
  }
  // What the client sent that did not match the script ("" when all did).
  const std::string& mismatch() const { return mismatch_; }

 private:
  // Takes the peer as a plain pointer, so the io_context must not be run once the peer is gone.
  static asio::awaitable<void> run(ScriptedPeer* self, std::vector<Exchange> script, Then then) {
    auto [accept_error, socket] = co_await self->acceptor_.async_accept(use_tuple);
    if (accept_error) co_return;
    for (const auto& step : script) {
      // async_read completes when this buffer is full, so sizing it to the expected bytes makes
      // the comparison independent of how TCP splits them or how many writes the client used.
      std::string got(step.expect.size(), '\0');
      // An empty expectation skips the read, which lets a script send bytes that no command asked
      // for.
      if (!got.empty()) {
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(got), use_tuple);
        if (ec || got != step.expect) {
          // Returning here destroys the socket, so after a mismatch the client sees a closed
          // connection instead of the remaining answers.
          self->mismatch_ = ec ? ec.message() : got;
          co_return;
        }
      }
      // An empty answer means the command was taken and is met with silence.
      if (!step.answer.empty()) co_await asio::async_write(socket, asio::buffer(step.answer), use_tuple);
    }
    if (then == Then::Stall) {
      // Moving the socket out of the coroutine keeps it open. Left in the frame, it would be
      // closed on return and the client would see an end of stream instead of a stall.
      self->kept_ = std::move(socket);
    } else {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }

  tcp::acceptor acceptor_;
  std::optional<tcp::socket> kept_;
  std::string mismatch_;
};

// The expected bytes come from RedisCommand itself, so the scripts check which commands arrive and
// in what order, not whether their encoding is right.
std::string wire(const RedisCommand& command) { return std::string(command.bytes()); }

// Runs the io_context until every future is ready (bounded).
template <class... F>
void run_until_ready(asio::io_context& io, F&... futures) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // run_for leaves the context stopped when it runs out of work, and a stopped context returns
    // at once until it is restarted.
    io.restart();
    // Short slices are needed because a live connection keeps timers and reads pending, so the
    // context may not run out of work by itself.
    io.run_for(5ms);
    // Polls without blocking: this thread also runs the io_context, so waiting on a future here
    // would stop the work that completes it.
    if ((... && (futures.wait_for(0s) == std::future_status::ready))) return;
  }
  ADD_FAILURE() << "not done within 10 s";
}

// Builds the vector by moving each argument in, in order; an initializer list would copy them.
template <class... C>
std::vector<RedisCommand> commands(C... each) {
  std::vector<RedisCommand> out;
  (out.push_back(std::move(each)), ...);
  return out;
}

// Connects, then sends `commands` all at once (each from its own coroutine)
// and returns their results.
std::vector<RelayResult<RedisReply>> pipeline(asio::io_context& io, const RedisUri& uri, RedisConnectionOptions options,
                                              std::vector<RedisCommand> commands) {
  auto connected = asio::co_spawn(io, RedisConnection::connect(io.get_executor(), uri, options), asio::use_future);
  run_until_ready(io, connected);
  auto conn = connected.get();
  if (!conn) {
    ADD_FAILURE() << "connect: " << conn.error().text;
    return {};
  }
  // All commands are spawned before any result is awaited, so they are in flight together and
  // reach the connection in vector order.
  std::vector<std::future<RelayResult<RedisReply>>> pending;
  for (auto& command : commands)
    pending.push_back(asio::co_spawn(io, (*conn)->command(std::move(command)), asio::use_future));
  std::vector<RelayResult<RedisReply>> out;
  for (auto& f : pending) {
    run_until_ready(io, f);
    out.push_back(f.get());
  }
  (*conn)->close("test over");
  // Runs the context a little longer so that the connection's own tasks can see the close and let
  // go of it before the io_context is destroyed.
  io.restart();
  io.run_for(20ms);
  return out;
}

// The two replies are 7 and 13 bytes long, so the cut runs from 0 to 20. At cut 7 GET succeeds and
// MGET fails; at cut 15 the array's first element is complete, yet MGET still fails as a whole.
TEST(RedisConnection, EveryCutOfTheRepliesFailsExactlyTheCommandsItCuts) {
  const auto get_a = RedisCommand::of("GET", "a");
  const auto get_b = RedisCommand::of("MGET", "b", "c");
  const std::string first = "$1\r\nA\r\n";
  const std::string second = "*2\r\n:1\r\n$-1\r\n";
  const std::string answers = first + second;
  for (Then then : {Then::Close, Then::Stall}) {
    for (std::size_t cut = 0; cut <= answers.size(); ++cut) {
      SCOPED_TRACE(fmt::format("{} after {} bytes", then == Then::Close ? "close" : "stall", cut));
      asio::io_context io;
      ScriptedPeer peer(io);
      peer.serve({{wire(get_a) + wire(get_b), answers.substr(0, cut)}}, then);
      // The timeout is short because 20 of the 21 stalled cuts wait it out, about one second in
      // all.
      auto results = pipeline(io, peer.uri(), RedisConnectionOptions{.reply_timeout = 50ms},
                              commands(RedisCommand::of("GET", "a"), RedisCommand::of("MGET", "b", "c")));
      // Stops before the indexing below, since pipeline() returns an empty vector when the connect
      // fails.
      ASSERT_EQ(results.size(), 2u);
      EXPECT_EQ(peer.mismatch(), "");
      const std::string fault = then == Then::Close ? "Redis closed the connection"
                                                    : "no answer from Redis within 50 ms";
      if (cut >= first.size()) {
        ASSERT_TRUE(results[0].has_value()) << results[0].error().text;
        EXPECT_EQ(*results[0], RedisReply(std::string("A")));
      } else {
        ASSERT_FALSE(results[0].has_value());
        EXPECT_EQ(results[0].error(), RelayError::internal(fault));
      }
      if (cut == answers.size()) {
        ASSERT_TRUE(results[1].has_value()) << results[1].error().text;
        EXPECT_EQ(*results[1], RedisReply(RedisReply::Array{RedisReply(std::int64_t{1}), RedisReply(RedisNil{})}));
      } else {
        ASSERT_FALSE(results[1].has_value());
        EXPECT_EQ(results[1].error(), RelayError::internal(fault));
      }
    }
  }
}

// The peer checks AUTH, SELECT and GET in that order on the wire. With a user set, AUTH carries
// user and password; the next test covers a password alone.
TEST(RedisConnection, HandshakeAuthenticatesAndSelectsBeforeTheFirstCommand) {
  asio::io_context io;
  ScriptedPeer peer(io);
  peer.serve({{wire(RedisCommand::of("AUTH", "relay", "s3cret")), "+OK\r\n"},
              {wire(RedisCommand::of("SELECT", "7")), "+OK\r\n"},
              {wire(RedisCommand::of("GET", "k")), "$1\r\nv\r\n"}},
             Then::Close);
  RedisUri uri = peer.uri();
  uri.user = "relay";
  uri.password = "s3cret";
  uri.db = 7;
  auto results = pipeline(io, uri, {}, commands(RedisCommand::of("GET", "k")));
  EXPECT_EQ(peer.mismatch(), "");
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].has_value()) << results[0].error().text;
  EXPECT_EQ(*results[0], RedisReply(std::string("v")));
}

TEST(RedisConnection, FailedConnectsSayWhy) {
  const struct {
    const char* name;
    std::vector<Exchange> script;
    std::string password;
    unsigned db;
    std::string error;
  } cases[] = {
      {"wrong password",
       {{wire(RedisCommand::of("AUTH", "hunter2")), "-WRONGPASS invalid username-password pair\r\n"}},
       "hunter2",
       0,
       "Redis refused AUTH: WRONGPASS invalid username-password pair"},
      {"no such database",
       {{wire(RedisCommand::of("SELECT", "9")), "-ERR DB index is out of range\r\n"}},
       "",
       9,
       "Redis refused database 9: ERR DB index is out of range"},
      // The peer takes the command and says nothing: the connect deadline
      // covers the handshake.
      {"silent peer", {{wire(RedisCommand::of("SELECT", "1")), ""}}, "", 1, "timed out after 100 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedPeer peer(io);
    // With Stall the peer never hangs up, so the error has to come from the refusal or the connect
    // deadline and not from an end of stream.
    peer.serve(c.script, Then::Stall);
    RedisUri uri = peer.uri();
    uri.password = c.password;
    uri.db = c.db;
    auto connected = asio::co_spawn(
        io, RedisConnection::connect(io.get_executor(), uri, RedisConnectionOptions{.connect_timeout = 100ms}),
        asio::use_future);
    run_until_ready(io, connected);
    auto conn = connected.get();
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().kind, RelayErrorKind::Internal);
    EXPECT_THAT(conn.error().text, HasSubstr(c.error));
    // The text may be logged or shown, so the password must not appear in it.
    EXPECT_THAT(conn.error().text, Not(HasSubstr("hunter2")));
  }
}

TEST(RedisConnection, RefusedPortIsReported) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    // The block ends the listening before the connect below; while the acceptor lives, the system
    // would complete connections to it even though nothing accepts them.
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = taken.local_endpoint().port();
  }
  auto connected =
      asio::co_spawn(io, RedisConnection::connect(io.get_executor(), RedisUri{.host = "127.0.0.1", .port = port}, {}),
                     asio::use_future);
  run_until_ready(io, connected);
  auto conn = connected.get();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text, fmt::format("cannot connect to 127.0.0.1:{}: Connection refused", port));
}

// The first three cases send their bytes as soon as the peer accepts, while the default ping
// interval of 5 s keeps a PING out of the way. The last one pings after about 20 ms idle and gives
// up 60 ms later.
TEST(RedisConnection, PeerFaultsCloseTheConnectionWithTheirReason) {
  const struct {
    const char* name;
    std::vector<Exchange> script;
    RedisConnectionOptions options;
    std::string reason;
  } cases[] = {
      {"reply nobody asked for", {{"", ":1\r\n"}}, {}, "Redis sent a reply that no command asked for: integer(1)"},
      {"protocol error", {{"", "!bad\r\n"}}, {}, "Redis protocol error"},
      {"reply beyond the limit",
       {{"", "$100\r\n"}, {"", std::string(100, 'x')}},
       {.max_reply_bytes = 64},
       "a Redis reply exceeds 64 bytes"},
      // An idle connection pings; a peer that takes the PING and never
      // answers is given up.
      {"silent after a ping",
       {{wire(RedisCommand::of("PING")), ""}},
       {.reply_timeout = 60ms, .ping_interval = 20ms},
       "no answer from Redis within 60 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedPeer peer(io);
    peer.serve(c.script, Then::Stall);
    auto connected = asio::co_spawn(io, RedisConnection::connect(io.get_executor(), peer.uri(), c.options),
                                    asio::use_future);
    run_until_ready(io, connected);
    auto conn = connected.get();
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    // The fault may come before or after this call; closed() has to yield the reason in both
    // cases.
    auto closed = asio::co_spawn(io, (*conn)->closed(), asio::use_future);
    run_until_ready(io, closed);
    EXPECT_THAT(closed.get(), HasSubstr(c.reason));
    // For the ping case this also shows that what the idle connection sent was exactly a PING.
    EXPECT_EQ(peer.mismatch(), "");
    // Later commands fail at once with the same reason.
    auto later = asio::co_spawn(io, (*conn)->command(RedisCommand::of("PING")), asio::use_future);
    run_until_ready(io, later);
    auto result = later.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().text, HasSubstr(c.reason));
  }
}

TEST(RedisConnection, CommandsBeyondTheInFlightBoundAreRefused) {
  asio::io_context io;
  ScriptedPeer peer(io);
  // Two commands are taken and answered late; the third never gets queued.
  peer.serve({{wire(RedisCommand::of("GET", "1")) + wire(RedisCommand::of("GET", "2")), "$1\r\n1\r\n$1\r\n2\r\n"}},
             Then::Stall);
  auto connected = asio::co_spawn(
      io, RedisConnection::connect(io.get_executor(), peer.uri(), RedisConnectionOptions{.max_in_flight = 2}),
      asio::use_future);
  run_until_ready(io, connected);
  auto conn = *connected.get();
  // All three are spawned before the context runs again, so the first two hold both slots when the
  // third arrives. The peer answers after reading both, so no slot is freed early.
  auto one = asio::co_spawn(io, conn->command(RedisCommand::of("GET", "1")), asio::use_future);
  auto two = asio::co_spawn(io, conn->command(RedisCommand::of("GET", "2")), asio::use_future);
  auto three = asio::co_spawn(io, conn->command(RedisCommand::of("GET", "3")), asio::use_future);
  run_until_ready(io, one, two, three);
  EXPECT_EQ(one.get().value(), RedisReply(std::string("1")));
  EXPECT_EQ(two.get().value(), RedisReply(std::string("2")));
  auto refused = three.get();
  ASSERT_FALSE(refused.has_value());
  // The refusal concerns this one command: the two before it still got their replies on the same
  // connection.
  EXPECT_EQ(refused.error(), RelayError::internal("too many Redis commands in flight"));
  conn->close("test over");
  io.restart();
  io.run_for(20ms);
}

}  // namespace
}  // namespace tarnwick::relay
