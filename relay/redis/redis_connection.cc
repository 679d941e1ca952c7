/*
 * Runs one TCP connection to Redis, pipelining commands and matching replies to them by order
 * alone. open() resolves, connects, starts the read loop and the watchdog, then sends AUTH and
 * SELECT as ordinary commands. enqueue() puts a command in outbox_ for write_loop() and its waiter
 * in awaiting_; read_loop() parses what arrives and deliver() gives each reply to the front
 * waiter. This state has no lock: the public calls dispatch onto executor_, which must run one
 * handler at a time. Once started, a connection ends through fail(), which closes the socket and
 * completes whoever still waits.
 */
#include "relay/redis/redis_connection.h"

#include "http/use_tuple.h"
#include "relay/base/logging.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using http::use_tuple;

// The size of one read, not a limit on replies: a longer one is put together by reader_ over
// several reads.
constexpr std::size_t READ_CHUNK = 128 * 1024;
// One write carries at most this much, so that a large command shows
// progress to the watchdog between writes.
constexpr std::size_t WRITE_SLICE = 1024 * 1024;
// Commands coalesced into one write.
constexpr std::size_t WRITE_BATCH = 256;

// Closes the connection unless its handshake finishes first (which cancels
// the timer).
asio::awaitable<void> close_when_late(std::weak_ptr<RedisConnection> conn, std::shared_ptr<asio::steady_timer> timer,
                                      std::string reason) {
  auto [ec] = co_await timer->async_wait(use_tuple);
  // An error means that the timer was cancelled: the handshake ended in time.
  if (ec) co_return;
  // Held weakly, so the pending timer does not keep the connection alive. Closing completes the
  // handshake's waiting command with this reason, which is how the timeout text reaches the caller
  // of connect().
  if (auto alive = conn.lock()) alive->close(std::move(reason));
}

asio::awaitable<RelayResult<void>> handshake(std::shared_ptr<RedisConnection> conn, RedisUri uri) {
  if (!uri.password.empty()) {
    // Not a conditional expression: GCC 12 destroys the untaken branch's
    // temporaries in a coroutine.
    RedisCommand auth = uri.user.empty() ? RedisCommand::of("AUTH", uri.password)
                                         : RedisCommand::of("AUTH", uri.user, uri.password);
    // Awaited before SELECT is sent, since a server that wants a password refuses other commands
    // until AUTH has succeeded.
    auto reply = co_await conn->command(std::move(auth));
    if (!reply) co_return reply.error();
    if (const auto* refused = reply->error()) {
      co_return RelayError::internal(fmt::format("Redis refused AUTH: {}", refused->text));
    }
  }
  // A new connection starts in database 0, so that one needs no SELECT.
  if (uri.db != 0) {
    auto reply = co_await conn->command(RedisCommand::of("SELECT", std::to_string(uri.db)));
    if (!reply) co_return reply.error();
    if (const auto* refused = reply->error()) {
      co_return RelayError::internal(fmt::format("Redis refused database {}: {}", uri.db, refused->text));
    }
  }
  co_return RelayResult<void>{};
}

bool is_message(const RedisReply& reply) {
  const auto* parts = reply.array();
  // The confirmation of a SUBSCRIBE is an array of three too, but its first part is "subscribe"
  // and its last a number; a PING on a subscribed connection is answered with an array of two.
  // Both must go to the waiting command, so the kind and the types are checked as well.
  if (!parts || parts->size() != 3) return false;
  const auto* kind = (*parts)[0].bulk();
  return kind && *kind == "message" && (*parts)[1].bulk() && (*parts)[2].bulk();
}

}  // namespace

RedisConnection::RedisConnection(asio::any_io_executor executor, RedisConnectionOptions options)
    : executor_(executor),
      options_(std::move(options)),
      socket_(executor),
      watchdog_timer_(executor),
      reader_(options_.max_reply_bytes) {}

RedisConnection::~RedisConnection() = default;

asio::awaitable<RelayResult<std::shared_ptr<RedisConnection>>> RedisConnection::connect(
    asio::any_io_executor executor, RedisUri uri, RedisConnectionOptions options) {
  // The socket and its state live on `executor`; so does the set-up.
  co_return co_await asio::co_spawn(executor, open(executor, std::move(uri), std::move(options)), asio::use_awaitable);
}

asio::awaitable<RelayResult<std::shared_ptr<RedisConnection>>> RedisConnection::open(asio::any_io_executor executor,
                                                                                     RedisUri uri,
                                                                                     RedisConnectionOptions options) {
  // Copied now, because `options` is moved into the connection before the last use of the timeout.
  const auto timeout = options.connect_timeout;
  const std::string where = fmt::format("{}:{}", uri.host, uri.port);
  // One timer for the whole set-up. A wait that loses a race below is cancelled, but the expiry
  // stands: if resolving and connecting take 1500 of 2000 ms, 500 are left for AUTH and SELECT.
  auto timer = std::make_shared<asio::steady_timer>(executor, timeout);

  tcp::resolver resolver(executor);
  // The first to finish wins and the other is cancelled. Errors come as values, not exceptions, so
  // a failed lookup also wins the race; index 0 therefore still needs its error code checked.
  auto resolved = co_await (resolver.async_resolve(uri.host, std::to_string(uri.port), use_tuple) ||
                            timer->async_wait(use_tuple));
  if (resolved.index() == 1) {
    co_return RelayError::internal(fmt::format("resolving {} timed out after {} ms", uri.host, timeout.count()));
  }
  auto [resolve_error, endpoints] = std::get<0>(std::move(resolved));
  if (resolve_error) {
    co_return RelayError::internal(fmt::format("cannot resolve {}: {}", uri.host, resolve_error.message()));
  }

  std::shared_ptr<RedisConnection> conn(new RedisConnection(executor, std::move(options)));
  auto connected = co_await (asio::async_connect(conn->socket_, endpoints, use_tuple) || timer->async_wait(use_tuple));
  if (connected.index() == 1) {
    co_return RelayError::internal(fmt::format("connecting to {} timed out after {} ms", where, timeout.count()));
  }
  if (auto [ec, endpoint] = std::get<0>(connected); ec) {
    co_return RelayError::internal(fmt::format("cannot connect to {}: {}", where, ec.message()));
  }
  // The two options only tune the socket, so a failure to set them does not fail the connection.
  boost::system::error_code ignored;
  // Small commands leave at once instead of waiting for earlier data to be acknowledged;
  // write_loop() does its own batching.
  conn->socket_.set_option(tcp::no_delay(true), ignored);
  conn->socket_.set_option(asio::socket_base::keep_alive(true), ignored);
  // Before the handshake, whose commands would get no reply without the read loop.
  conn->start();

  if (uri.password.empty() && uri.db == 0) co_return conn;
  // What is left of the time bounds AUTH and SELECT; the commands know no
  // deadline of their own, so the connection is closed under them.
  asio::co_spawn(executor,
                 close_when_late(conn, timer,
                                 fmt::format("connecting to {} timed out after {} ms", where, timeout.count())),
                 log_failure_of("Redis connect deadline"));
  auto done = co_await handshake(conn, std::move(uri));
  // Wakes close_when_late(), which would otherwise close the finished connection when the time is
  // up.
  timer->cancel();
  // The loops started above own the connection, so returning the error alone would leave it open.
  // After a timeout it is closed already, and this close changes nothing.
  if (!done) {
    conn->close(done.error().text);
    co_return done.error();
  }
  co_return conn;
}

void RedisConnection::start() {
  // Puts the first keep-alive PING a full interval away.
  last_progress_ = Clock::now();
  // Both loops hold a shared_ptr until the connection is closed. Dropping every outside pointer
  // therefore does not end it; someone has to call close().
  asio::co_spawn(executor_, read_loop(shared_from_this()), log_failure_of("Redis read loop"));
  asio::co_spawn(executor_, watchdog(shared_from_this()), log_failure_of("Redis watchdog"));
}

asio::awaitable<RelayResult<RedisReply>> RedisConnection::command(RedisCommand command) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(RelayResult<RedisReply>)>(
      [self = shared_from_this()](auto handler, RedisCommand command) {
        // The reply is completed on the caller's executor; the connection's own serves when the
        // handler names none.
        asio::any_io_executor executor = asio::get_associated_executor(handler, self->executor_);
        asio::dispatch(self->executor_, [self, waiter = ReplyHandler{std::move(executor), std::move(handler)},
                                         command = std::move(command)]() mutable {
          self->enqueue(std::move(command), std::move(waiter));
        });
      },
      asio::use_awaitable, std::move(command));
}

void RedisConnection::send(RedisCommand command) {
  asio::dispatch(executor_, [self = shared_from_this(), command = std::move(command)]() mutable {
    // Without a handler the command still takes its place in awaiting_, so that its reply is taken
    // off in turn and dropped. On a closed or full connection the command is dropped and nobody is
    // told.
    self->enqueue(std::move(command), std::nullopt);
  });
}

asio::awaitable<std::string> RedisConnection::closed() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(
      [self = shared_from_this()](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler, self->executor_);
        asio::dispatch(self->executor_, [self,
                                         waiter = ClosedHandler{std::move(executor), std::move(handler)}]() mutable {
          if (!self->closed_) {
            self->close_waiters_.push_back(std::move(waiter));
            return;
          }
          // Closed before anyone asked: the stored reason is posted at once, so a late caller does
          // not wait for an event that is over.
          asio::post(waiter.executor, [handler = std::move(waiter.handler), reason = self->close_reason_]() mutable {
            std::move(handler)(std::move(reason));
          });
        });
      },
      asio::use_awaitable);
}

void RedisConnection::close(std::string reason) {
  // May be called from any thread and more than once; fail() keeps the first reason.
  asio::dispatch(executor_,
                 [self = shared_from_this(), reason = std::move(reason)]() mutable { self->fail(std::move(reason)); });
}

void RedisConnection::complete(ReplyHandler waiter, RelayResult<RedisReply> result) {
  // Posted, never run inline: the caller may queue its next command from the
  // handler while this connection is in the middle of its own work.
  asio::post(waiter.executor, [handler = std::move(waiter.handler), result = std::move(result)]() mutable {
    std::move(handler)(std::move(result));
  });
}

void RedisConnection::enqueue(RedisCommand command, std::optional<ReplyHandler> handler) {
  if (closed_) {
    if (handler) complete(std::move(*handler), RelayError::internal(close_reason_));
    return;
  }
  // Counts commands still queued as well as those sent. With a limit of 4096 the next one is
  // refused, while the connection and the commands before it go on.
  if (awaiting_.size() >= options_.max_in_flight) {
    if (handler) complete(std::move(*handler), RelayError::internal("too many Redis commands in flight"));
    return;
  }
  const auto now = Clock::now();
  // The watchdog slept towards the next keep-alive PING: it wakes to watch
  // this command's deadline instead.
  if (awaiting_.empty()) watchdog_timer_.cancel();
  outbox_.push_back(std::move(command));
  // Queued in the same order as outbox_, which is what pairs replies with commands. The deadline
  // runs from here, not from the write, and is the same span for all, so the front of awaiting_ is
  // always the first to fall due.
  awaiting_.push_back(Awaiting{std::move(handler), now + options_.reply_timeout});
  // One write loop at a time: two writes under way at once could mix their bytes on the wire.
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(executor_, write_loop(shared_from_this()), log_failure_of("Redis write loop"));
  }
}

asio::awaitable<void> RedisConnection::write_loop(std::shared_ptr<RedisConnection> self) {
  // Owns the bytes that `slice` points to while a write is under way. fail() clears outbox_ but
  // not this, so the buffers stay valid until the write has ended.
  std::vector<RedisCommand> batch;
  std::vector<asio::const_buffer> slice;
  while (!self->closed_ && !self->outbox_.empty()) {
    // Everything queued so far (up to a batch) goes out together; commands
    // queued meanwhile wait for the next round.
    batch.clear();
    while (!self->outbox_.empty() && batch.size() < WRITE_BATCH) {
      batch.push_back(std::move(self->outbox_.front()));
      self->outbox_.pop_front();
    }
    // The position in the batch: command and byte within it. Commands of 0.5 and 2 MiB go out in
    // three writes: the first whole with 0.5 MiB of the second, then 1 MiB, then the last 0.5 MiB.
    std::size_t index = 0;
    std::size_t offset = 0;
    while (index < batch.size()) {
      slice.clear();
      std::size_t bytes = 0;
      while (index < batch.size() && bytes < WRITE_SLICE) {
        const std::string_view whole = batch[index].bytes();
        const std::size_t take = std::min(whole.size() - offset, WRITE_SLICE - bytes);
        slice.push_back(asio::buffer(whole.data() + offset, take));
        bytes += take;
        offset += take;
        if (offset == whole.size()) {
          ++index;
          offset = 0;
        }
      }
      auto [ec, written] = co_await asio::async_write(self->socket_, slice, use_tuple);
      if (ec) {
        self->fail(fmt::format("writing to Redis failed: {}", ec.message()));
        // Leaves only the inner loop; the outer one ends because fail() has set closed_.
        break;
      }
      if (self->closed_) break;
      self->last_progress_ = Clock::now();
    }
  }
  // Nothing suspends between finding outbox_ empty and this line, so enqueue() cannot add a
  // command that neither this loop nor a new one would send.
  self->writing_ = false;
}

asio::awaitable<void> RedisConnection::read_loop(std::shared_ptr<RedisConnection> self) {
  std::vector<char> buffer(READ_CHUNK);
  while (!self->closed_) {
    auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(buffer), use_tuple);
    // fail() closed the socket under this read; its reason is recorded already.
    if (self->closed_) break;
    if (ec) {
      self->fail(ec == asio::error::eof ? std::string("Redis closed the connection")
                                        : fmt::format("reading from Redis failed: {}", ec.message()));
      break;
    }
    self->last_progress_ = Clock::now();
    if (auto fed = self->reader_.feed({buffer.data(), n}); !fed) {
      self->fail(fed.error());
      break;
    }
    // One read may bring many replies or only part of one. closed_ is checked each time because
    // deliver() can itself end the connection.
    while (!self->closed_) {
      auto reply = self->reader_.next();
      if (!reply) {
        self->fail(reply.error());
        break;
      }
      // No complete reply yet: back to the socket for more bytes.
      if (!*reply) break;
      self->deliver(std::move(**reply));
    }
  }
}

void RedisConnection::deliver(RedisReply reply) {
  // Pushed messages answer no command, so they leave awaiting_ alone. Without an on_message
  // callback everything that arrives counts as a reply.
  if (options_.on_message && is_message(reply)) {
    auto& parts = *reply.array();
    options_.on_message(std::move(*parts[1].bulk()), std::move(*parts[2].bulk()));
    return;
  }
  // With order as the only link between reply and command, a surplus reply means that the pairing
  // can no longer be relied on, so the connection ends.
  if (awaiting_.empty()) {
    fail(fmt::format("Redis sent a reply that no command asked for: {}", describe(reply)));
    return;
  }
  auto handler = std::move(awaiting_.front().handler);
  // The watchdog is not told: it sleeps on until this command's deadline and then looks at
  // whichever is in front.
  awaiting_.pop_front();
  if (handler) complete(std::move(*handler), std::move(reply));
}

asio::awaitable<void> RedisConnection::watchdog(std::shared_ptr<RedisConnection> self) {
  // Sleeps until the oldest command's deadline, or while nothing is awaited
  // until the next keep-alive PING is due.
  while (!self->closed_) {
    const auto now = Clock::now();
    if (!self->awaiting_.empty()) {
      // The front is the oldest and falls due first, so no other needs checking. One late reply
      // ends the whole connection, because those behind it can only be matched after it.
      if (now >= self->awaiting_.front().deadline) {
        self->fail(fmt::format("no answer from Redis within {} ms", self->options_.reply_timeout.count()));
        break;
      }
      self->watchdog_timer_.expires_at(self->awaiting_.front().deadline);
    } else if (now - self->last_progress_ >= self->options_.ping_interval) {
      // Goes round again at once: the PING is now in awaiting_, and its deadline becomes the next
      // thing to sleep for.
      self->enqueue(RedisCommand::of("PING"), std::nullopt);
      continue;
    } else {
      // With an interval of 5 s and data last seen at second 10, this sleeps until 15. If more
      // came at 12, only 3 s have passed by then, and it sleeps on until 17.
      self->watchdog_timer_.expires_at(self->last_progress_ + self->options_.ping_interval);
    }
    // Expiry and cancellation are treated alike: either way the loop looks at the state anew.
    co_await self->watchdog_timer_.async_wait(use_tuple);
  }
}

void RedisConnection::fail(std::string reason) {
  // The first failure wins. Closing the socket makes the pending read and write end with errors,
  // and what they report afterwards must not replace the reason.
  if (closed_) return;
  closed_ = true;
  close_reason_ = std::move(reason);
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  watchdog_timer_.cancel();
  outbox_.clear();
  // Taken out first, then cleared, since a moved-from container may still hold anything.
  auto awaiting = std::move(awaiting_);
  awaiting_.clear();
  for (auto& waiting : awaiting) {
    // Every waiter gets the same reason, so no command is left hanging; those sent without a
    // handler have nobody to tell.
    if (waiting.handler) complete(std::move(*waiting.handler), RelayError::internal(close_reason_));
  }
  auto waiters = std::move(close_waiters_);
  close_waiters_.clear();
  for (auto& waiter : waiters) {
    // Each waiter gets its own copy of the reason, as each handler moves its string on.
    asio::post(waiter.executor, [handler = std::move(waiter.handler), reason = close_reason_]() mutable {
      std::move(handler)(std::move(reason));
    });
  }
}

}  // namespace tarnwick::relay
