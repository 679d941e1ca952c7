// RedisConnection: one TCP connection to Redis on the relay's Asio runtime,
// pipelined. hiredis only formats commands and parses replies
// (RedisCommand, RedisReplyReader); the socket, the timers and every wait
// belong to Asio, so no thread waits on Redis.
//
// Pipelining: any number of coroutines, on any threads, may have commands
// in flight at once. Commands go on the wire in the order they reach the
// connection's executor, many per write; replies are matched to them first
// in, first out. A reply is handed back on the caller's executor.
//
// Failure: the connection fails for good on the first fault (the peer
// closes, a socket error, a protocol error, a reply beyond max_reply_bytes
// (redis_reply.h), or a command whose reply is not complete within
// reply_timeout of its queueing: "no answer from Redis within N ms").
// Every command in flight, and every later one, then completes with
// RelayError::internal whose text is the fault. An error reply (-ERR ...)
// is not a fault: it comes back as a RedisReply holding a RedisErrorReply.
// An idle connection sends PING every ping_interval, so a peer that vanished
// without a word is noticed too.
//
// Subscriber connections: with on_message set, a pushed ["message",
// channel, payload] goes to it instead of the queue of awaited replies;
// every other reply (the confirmation of a SUBSCRIBE or UNSUBSCRIBE of one
// channel, PING's ["pong", ""]) answers its command as usual.
//
// Lifetime: the connection's own tasks hold it until it fails or is
// closed; an owner that lets go of it closes it first.
//
// Threads: `executor` must run one handler at a time (a strand or a
// single-threaded io_context); on_message is called on it. Commands are not
// cancellable: once queued, each runs until its reply or the connection's
// failure. Bounds: at most max_in_flight commands queued or awaiting replies
// (more are refused), replies up to max_reply_bytes, each command's wait up
// to reply_timeout: the commands queued behind a late one fail with it, at
// its deadline.
#pragma once

#include "relay/base/relay_error.h"
#include "relay/redis/redis_command.h"
#include "relay/redis/redis_reply.h"
#include "relay/redis/redis_uri.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::relay {

struct RedisConnectionOptions {
  // Resolving, connecting, AUTH and SELECT together.
  std::chrono::milliseconds connect_timeout{2000};
  // Each command, queued to reply complete.
  std::chrono::milliseconds reply_timeout{5000};
  std::chrono::milliseconds ping_interval{5000};
  std::size_t max_reply_bytes = std::size_t{128} << 20;
  std::size_t max_in_flight = 4096;
  std::function<void(std::string channel, std::string payload)> on_message;
};

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  // Resolves the URI's host, connects, authenticates (when the URI has a
  // password) and selects its database (when not 0), all within
  // connect_timeout. RelayError::internal on failure, e.g. "cannot connect
  // to 127.0.0.1:6379: Connection refused", "connecting to h:6379 timed out
  // after 2000 ms", "Redis refused AUTH: WRONGPASS ...". May be awaited
  // from any executor.
  static boost::asio::awaitable<RelayResult<std::shared_ptr<RedisConnection>>> connect(
      boost::asio::any_io_executor executor, RedisUri uri, RedisConnectionOptions options);

  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Any thread. The reply, or RelayError::internal when the connection has
  // failed (before or while the command waits) or when max_in_flight
  // commands are in flight ("too many Redis commands in flight").
  boost::asio::awaitable<RelayResult<RedisReply>> command(RedisCommand command);

  // Any thread. Queues a command whose reply is dropped (it still takes its
  // turn in the reply order). Failures show only in later commands.
  void send(RedisCommand command);

  // Any thread. Completes once the connection has failed or been closed,
  // with the reason.
  boost::asio::awaitable<std::string> closed();

  // Any thread. Fails the connection with `reason` (commands in flight get
  // it as their error text).
  void close(std::string reason);

  const boost::asio::any_io_executor& executor() const { return executor_; }
  // On the executor only: whether the connection has failed or been closed.
  bool is_closed() const { return closed_; }

 private:
  // Handlers with their executor, taken before type erasure: posting needs
  // an executor that can be posted to.
  struct ReplyHandler {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(RelayResult<RedisReply>)> handler;
  };
  struct ClosedHandler {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(std::string)> handler;
  };
  using Clock = std::chrono::steady_clock;

  RedisConnection(boost::asio::any_io_executor executor, RedisConnectionOptions options);
  static boost::asio::awaitable<RelayResult<std::shared_ptr<RedisConnection>>> open(
      boost::asio::any_io_executor executor, RedisUri uri, RedisConnectionOptions options);
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<RedisConnection> self);
  static boost::asio::awaitable<void> write_loop(std::shared_ptr<RedisConnection> self);
  static boost::asio::awaitable<void> watchdog(std::shared_ptr<RedisConnection> self);

  // On the executor from here on.
  void start();
  // An empty handler: the reply is dropped (the keep-alive PING).
  void enqueue(RedisCommand command, std::optional<ReplyHandler> handler);
  void deliver(RedisReply reply);
  void fail(std::string reason);
  void complete(ReplyHandler waiter, RelayResult<RedisReply> result);

  boost::asio::any_io_executor executor_;
  RedisConnectionOptions options_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer watchdog_timer_;
  RedisReplyReader reader_;
  struct Awaiting {
    std::optional<ReplyHandler> handler;  // empty: the reply is dropped
    Clock::time_point deadline;
  };
  std::deque<RedisCommand> outbox_;  // not written yet
  std::deque<Awaiting> awaiting_;    // written or not, in order
  std::vector<ClosedHandler> close_waiters_;
  Clock::time_point last_progress_{};  // the last byte read or written
  bool writing_ = false;
  bool closed_ = false;
  std::string close_reason_;
};

}  // namespace tarnwick::relay
