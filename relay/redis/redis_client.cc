/*
 * Keeps two links to Redis alive and routes callers' work onto them. start() spawns one
 * supervise() loop per Link, which connects, has confirm() test the connection, marks the link Up,
 * waits for closed() and starts over. Public calls hop onto strand_, where their run_ coroutines
 * take a connection from usable() and await its reply; pushed messages come back through
 * deliver(). Link states, channel counts and outage flags have no lock: they belong to the strand,
 * and may have changed after any co_await. run_stop() sets stopping_, cuts the waits short and
 * returns when both loops have ended.
 */
#include "relay/redis/redis_client.h"

#include "http/use_tuple.h"
#include "relay/base/logging.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <vector>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using http::use_tuple;

// The trailing true marks the error as logged already: outage() has written the line for the whole
// outage.
RelayError logged_internal(std::string text) { return RelayError{RelayErrorKind::Internal, std::move(text), true}; }

bool is_noscript(const RedisReply& reply) {
  const auto* error = reply.error();
  return error && error->text.starts_with("NOSCRIPT");
}

// EVALSHA sha|EVAL source, numkeys, keys..., args...
RedisCommand script_command(std::string_view verb, std::string_view body, std::span<const std::string_view> keys,
                            std::span<const std::string_view> args) {
  // A named string, because argv holds only views; it must live until RedisCommand has copied the
  // bytes. With one key and two arguments, EVALSHA gets 3 + 1 + 2 = 6 entries: verb, sha, "1",
  // key, argument, argument.
  const std::string numkeys = std::to_string(keys.size());
  std::vector<std::string_view> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back(verb);
  argv.push_back(body);
  argv.push_back(numkeys);
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return RedisCommand(argv);
}

}  // namespace

// One of the two connections and its state. `changed` never expires by
// itself: cancelling it wakes whoever waits for the first attempt.
struct RedisClient::Link {
  Link(const Strand& strand, bool subscriber) : subscriber(subscriber), changed(strand), backoff(strand) {
    changed.expires_at(asio::steady_timer::time_point::max());
  }
  const bool subscriber;
  // Left for good when the first attempt ends; a link that fails later goes to Down, so usable()
  // waits only at start-up.
  LinkState state = LinkState::Starting;
  std::shared_ptr<RedisConnection> conn;  // while Up
  asio::steady_timer changed;
  // The pause between two attempts, a timer of its own so that run_stop() can cut it short.
  asio::steady_timer backoff;
};

// ---- RedisSubscription

RedisSubscription& RedisSubscription::operator=(RedisSubscription&& other) noexcept {
  // Without this check a self-assignment would give up the interest and then move from an emptied
  // object.
  if (this != &other) {
    release();
    client_ = std::move(other.client_);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

RedisSubscription::~RedisSubscription() { release(); }

void RedisSubscription::release() {
  // Default-constructed, moved-from and already released objects count for nothing, so each
  // interest is given back once.
  if (!client_) return;
  auto client = std::move(client_);
  client_.reset();
  // Posted: the count changes on the client's strand, whichever thread
  // lets go.
  asio::post(client->strand_, [client, channel = std::move(channel_)] { client->release(channel); });
}

// ---- RedisClient

RedisClient::RedisClient(asio::any_io_executor executor, RedisClientOptions options)
    : strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      commands_(std::make_unique<Link>(strand_, false)),
      subscriber_(std::make_unique<Link>(strand_, true)),
      supervisors_done_(strand_) {
  // Never expires by itself: the last supervisor to end cancels it, and that is the signal
  // run_stop() waits for.
  supervisors_done_.expires_at(asio::steady_timer::time_point::max());
}

// Defined here, where Link is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
RedisClient::~RedisClient() = default;

std::shared_ptr<RedisClient> RedisClient::start(asio::any_io_executor executor, RedisClientOptions options) {
  std::shared_ptr<RedisClient> client(new RedisClient(executor, std::move(options)));
  // Set before either loop can run, since each takes one off when it ends and run_stop() waits for
  // zero.
  client->supervisors_ = 2;
  asio::co_spawn(client->strand_, supervise(client, client->commands_.get()),
                 log_failure_of("Redis command connection supervisor"));
  asio::co_spawn(client->strand_, supervise(client, client->subscriber_.get()),
                 log_failure_of("Redis subscriber connection supervisor"));
  return client;
}

RedisConnectionOptions RedisClient::connection_options(bool subscriber) {
  RedisConnectionOptions out{.connect_timeout = options_.connect_timeout,
                             .reply_timeout = options_.reply_timeout,
                             .ping_interval = options_.ping_interval,
                             .max_reply_bytes = options_.max_reply_bytes,
                             .max_in_flight = options_.max_in_flight};
  if (subscriber) {
    // Weak, because the client owns the link, the link its connection and the connection this
    // callback: a shared_ptr here would close the circle and keep all of them alive.
    std::weak_ptr<RedisClient> weak = weak_from_this();
    out.on_message = [weak](const std::string& channel, std::string payload) {
      if (auto self = weak.lock()) self->deliver(channel, std::move(payload));
    };
  }
  return out;
}

// The loop owns the client through `self`, so `link` stays valid for as long as it runs. It also
// means that dropping the last outside pointer does not end the client; stop() does.
asio::awaitable<void> RedisClient::supervise(std::shared_ptr<RedisClient> self, Link* link) {
  auto backoff = self->options_.first_backoff;
  while (!self->stopping_) {
    auto conn = co_await RedisConnection::connect(self->strand_, self->options_.uri,
                                                  self->connection_options(link->subscriber));
    // stop() could not reach this connection while it was being made, as link->conn was still
    // empty, so it is closed here.
    if (self->stopping_) {
      if (conn) (*conn)->close("Redis client stopped");
      break;
    }
    if (conn) {
      // Held before it is up, so that stop() can close it under us.
      link->conn = *conn;
      auto ready = co_await self->confirm(*conn, link->subscriber);
      link->conn.reset();
      if (self->stopping_) {
        (*conn)->close("Redis client stopped");
        break;
      }
      // A connection that fails its check is treated like one that was never made: its error
      // replaces the connection, and the branch below logs and backs off for both.
      if (!ready) {
        (*conn)->close(ready.error().text);
        conn = ready.error();
      }
    }
    if (!conn) {
      // There is no suspension between recording the outage and going Down, so a caller that finds
      // the link Down also finds the detail that unavailable() reports.
      self->outage(conn.error().text);
      self->set_state(*link, LinkState::Down);
      link->backoff.expires_after(backoff);
      co_await link->backoff.async_wait(use_tuple);
      // With the defaults the pauses are 200, 400, 800 and then 1000 ms for as long as the
      // attempts fail.
      backoff = std::min(backoff * 2, self->options_.max_backoff);
      continue;
    }
    backoff = self->options_.first_backoff;
    link->conn = *conn;
    self->set_state(*link, LinkState::Up);
    self->recovered_if_whole();
    // Only after an earlier Lost, so the first connection raises no event. confirm() has run
    // resubscribe() by now, before anyone hears Restored.
    if (link->subscriber && self->subscriber_lost_) {
      self->subscriber_lost_ = false;
      if (self->options_.on_subscriber_event) self->options_.on_subscriber_event(RedisSubscriberEvent::Restored);
    }

    // Returns at once if the connection has closed since confirm() ended, so a failure in that gap
    // is not missed.
    std::string reason = co_await link->conn->closed();
    link->conn.reset();
    if (self->stopping_) break;
    self->outage(reason);
    self->set_state(*link, LinkState::Down);
    if (link->subscriber) {
      // The confirmations belonged to the connection that just closed. The counts stay: the
      // entries of channels_ are what resubscribe() works from.
      for (auto& [name, channel] : self->channels_) channel.confirmed = false;
      self->subscriber_lost_ = true;
      if (self->options_.on_subscriber_event) self->options_.on_subscriber_event(RedisSubscriberEvent::Lost);
    }
    // A dropped connection alone (the server is fine) comes back at once;
    // a server that is away fails this attempt and backs off.
  }
  link->state = LinkState::Down;
  link->changed.cancel();
  // The count drops at the very end, so run_stop() returns only when neither loop will touch its
  // link again.
  if (--self->supervisors_ == 0) self->supervisors_done_.cancel();
}

asio::awaitable<RelayResult<void>> RedisClient::confirm(std::shared_ptr<RedisConnection> conn, bool subscriber) {
  // The kernel completes a connection to a server that answers nothing: the
  // PING's reply, within the connection's deadline, says that Redis is there.
  auto pong = co_await conn->command(RedisCommand::of("PING"));
  if (!pong) co_return pong.error();
  if (const auto* refused = pong->error()) {
    co_return RelayError::internal(fmt::format("Redis refused PING: {}", refused->text));
  }
  // Runs before supervise() marks the link Up, so no new subscribe() gets onto this connection
  // until the old channels have been dealt with.
  if (subscriber) co_return co_await resubscribe(std::move(conn));
  co_return RelayResult<void>{};
}

asio::awaitable<RelayResult<void>> RedisClient::resubscribe(std::shared_ptr<RedisConnection> conn) {
  // Copied, because a release() may erase entries of channels_ while the confirmation below is
  // awaited.
  std::vector<std::string> names;
  for (const auto& [name, channel] : channels_) names.push_back(name);
  if (names.empty()) co_return RelayResult<void>{};
  // One round trip: every SUBSCRIBE but the last is answered before the
  // last one's confirmation, which is the only one awaited.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) conn->send(RedisCommand::of("SUBSCRIBE", names[i]));
  // With a single name the loop above sends nothing and this is the only SUBSCRIBE.
  auto last = co_await conn->command(RedisCommand::of("SUBSCRIBE", names.back()));
  if (!last) co_return last.error();
  if (const auto* refused = last->error()) {
    co_return RelayError::internal(fmt::format("Redis refused SUBSCRIBE: {}", refused->text));
  }
  for (const auto& name : names) {
    auto it = channels_.find(name);
    // Given up while the SUBSCRIBE was on its way: nobody else will say so.
    if (it == channels_.end()) {
      // release() erased the entry but sent nothing, because the link was not Up yet.
      conn->send(RedisCommand::of("UNSUBSCRIBE", name));
    } else {
      it->second.confirmed = true;
    }
  }
  co_return RelayResult<void>{};
}

void RedisClient::set_state(Link& link, LinkState state) {
  // State first, then the wake-up: usable() looks at the state again when its wait ends.
  // Cancelling leaves the timer's expiry at its maximum, so later waits block again.
  link.state = state;
  link.changed.cancel();
}

RelayError RedisClient::outage(const std::string& detail) {
  // Connections closed by stop() are no outage.
  if (stopping_) return RelayError::internal("Redis client stopped");
  // Only the first failure is logged and counted, and its detail stays until recovery. If a
  // dropped connection is followed by five refused attempts, there is one line and outages_ rises
  // by one.
  if (!down_) {
    down_ = true;
    outage_detail_ = detail;
    ++outages_;
    log_error("Redis unavailable: {}", detail);
  }
  return unavailable();
}

RelayError RedisClient::unavailable() const { return logged_internal("Redis unavailable: " + outage_detail_); }

void RedisClient::recovered_if_whole() {
  // Each link calls this when it comes up. If both were down, the first call finds the other link
  // not yet Up and returns; the second one ends the outage.
  if (!down_ || commands_->state != LinkState::Up || subscriber_->state != LinkState::Up) return;
  down_ = false;
  log_info("Redis reachable again");
}

asio::awaitable<RelayResult<std::shared_ptr<RedisConnection>>> RedisClient::usable(Link& link) {
  while (link.state == LinkState::Starting && !stopping_) co_await link.changed.async_wait(use_tuple);
  if (stopping_) co_return RelayError::internal("Redis client stopped");
  // The state decides, not the pointer: link.conn is already set while confirm() is still testing
  // the connection. A link that is Down fails at once, so callers do not hang through an outage.
  if (link.state != LinkState::Up || !link.conn) co_return unavailable();
  // The caller shares ownership, so this connection outlives the supervisor's reset of link.conn
  // while a reply is awaited.
  co_return link.conn;
}

asio::awaitable<RelayResult<RedisReply>> RedisClient::command(RedisCommand command) {
  // The coroutine gets its own shared_ptr to the client, which keeps it alive until the reply is
  // in, even if the caller's pointer goes.
  co_return co_await asio::co_spawn(strand_, run_command(shared_from_this(), std::move(command)), asio::use_awaitable);
}

asio::awaitable<RelayResult<RedisReply>> RedisClient::run_command(std::shared_ptr<RedisClient> self,
                                                                  RedisCommand command) {
  auto conn = co_await self->usable(*self->commands_);
  if (!conn) co_return conn.error();
  auto reply = co_await (*conn)->command(std::move(command));
  // A connection that still stands refused this command alone.
  if (!reply && (*conn)->is_closed()) co_return self->outage(reply.error().text);
  co_return reply;
}

asio::awaitable<RelayResult<RedisReply>> RedisClient::eval(const RedisScript& script,
                                                           std::span<const std::string_view> keys,
                                                           std::span<const std::string_view> args) {
  auto reply = co_await command(script_command("EVALSHA", script.sha1(), keys, args));
  // Sent again only on NOSCRIPT, which says that nothing was run. After a lost connection the
  // script may have run, so that error goes to the caller. EVAL also makes Redis keep the script,
  // so the next EVALSHA finds it.
  if (reply && is_noscript(*reply)) reply = co_await command(script_command("EVAL", script.source(), keys, args));
  co_return reply;
}

asio::awaitable<RelayResult<std::int64_t>> RedisClient::publish(std::string_view channel, std::string_view message) {
  auto reply = co_await command(RedisCommand::of("PUBLISH", channel, message));
  if (!reply) co_return reply.error();
  if (const auto* count = reply->integer()) co_return *count;
  if (const auto* refused = reply->error()) {
    co_return RelayError::internal(fmt::format("Redis refused PUBLISH: {}", refused->text));
  }
  // Neither a count nor an error: the reply is described in the error instead of being taken for a
  // number.
  co_return RelayError::internal(fmt::format("unexpected Redis reply to PUBLISH: {}", describe(*reply)));
}

asio::awaitable<RelayResult<RedisSubscription>> RedisClient::subscribe(std::string channel) {
  co_return co_await asio::co_spawn(strand_, run_subscribe(shared_from_this(), std::move(channel)),
                                    asio::use_awaitable);
}

asio::awaitable<RelayResult<RedisSubscription>> RedisClient::run_subscribe(std::shared_ptr<RedisClient> self,
                                                                           std::string channel) {
  auto conn = co_await self->usable(*self->subscriber_);
  if (!conn) co_return conn.error();
  // Counted before SUBSCRIBE goes out: deliver() then lets the first messages through, and another
  // holder's release() cannot bring the count to zero meanwhile.
  ++self->channels_[channel].refs;
  // Held from here: every way out below that fails gives the interest back.
  RedisSubscription held(self, channel);
  if (self->channels_[channel].confirmed) co_return held;

  // Not confirmed yet: ours may be the first interest, or an earlier
  // SUBSCRIBE is still on its way. Another one costs nothing (Redis answers
  // each) and its confirmation is ours to wait for.
  auto reply = co_await (*conn)->command(RedisCommand::of("SUBSCRIBE", channel));
  if (!reply) {
    // A closed connection is an outage; an open one refused only this command, and its error goes
    // back unmarked.
    if ((*conn)->is_closed()) co_return self->outage(reply.error().text);
    co_return reply.error();
  }
  if (const auto* refused = reply->error()) {
    co_return RelayError::internal(fmt::format("Redis refused SUBSCRIBE: {}", refused->text));
  }
  // Confirmed on the connection that is still the current one: a newer
  // connection subscribes for itself.
  if (auto it = self->channels_.find(channel); it != self->channels_.end() && self->subscriber_->conn == *conn) {
    it->second.confirmed = true;
  }
  // Moved into the result, so the destructor of `held` finds no client and gives nothing back.
  co_return held;
}

void RedisClient::release(const std::string& channel) {
  auto it = channels_.find(channel);
  // Going from 2 to 1 the entry stays; from 1 to 0 it is erased below.
  if (it == channels_.end() || --it->second.refs > 0) return;
  // `channel` is the posted handler's own string, not the map's key, so it can still be used after
  // the erase.
  channels_.erase(it);
  // On a link that is not Up nothing needs sending: resubscribe() goes by channels_ and sends the
  // UNSUBSCRIBE itself if its SUBSCRIBE was already out.
  if (subscriber_->state == LinkState::Up && subscriber_->conn) {
    subscriber_->conn->send(RedisCommand::of("UNSUBSCRIBE", channel));
  }
}

void RedisClient::deliver(const std::string& channel, std::string payload) {
  // Messages may still come for a channel just given up.
  if (!channels_.contains(channel) || !options_.on_message) return;
  // The name is passed as a view that ends with this call; a callback that keeps it must copy it.
  // The payload is handed over.
  options_.on_message(channel, std::move(payload));
}

asio::awaitable<void> RedisClient::stop() {
  co_await asio::co_spawn(strand_, run_stop(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<void> RedisClient::run_stop(std::shared_ptr<RedisClient> self) {
  // Set before anything is woken, so every coroutine that resumes sees it and ends instead of
  // reconnecting or reporting an outage.
  self->stopping_ = true;
  for (Link* link : {self->commands_.get(), self->subscriber_.get()}) {
    // Empty while the link is connecting or backing off; the cancel below ends the second case,
    // the first runs out by itself.
    if (link->conn) link->conn->close("Redis client stopped");
    link->backoff.cancel();
    link->changed.cancel();
  }
  while (self->supervisors_ > 0) co_await self->supervisors_done_.async_wait(use_tuple);
}

asio::awaitable<RelayResult<void>> probe_redis(asio::any_io_executor executor, RedisUri uri,
                                               std::chrono::milliseconds timeout) {
  // Connecting and PING each get the whole timeout, so with 500 ms the probe may take about a
  // second.
  auto conn = co_await RedisConnection::connect(
      executor, std::move(uri),
      RedisConnectionOptions{.connect_timeout = timeout, .reply_timeout = timeout, .ping_interval = timeout});
  if (!conn) co_return conn.error();
  auto pong = co_await (*conn)->command(RedisCommand::of("PING"));
  (*conn)->close("probe done");
  if (!pong) co_return pong.error();
  if (const auto* refused = pong->error()) {
    co_return RelayError::internal(fmt::format("Redis refused PING: {}", refused->text));
  }
  co_return RelayResult<void>{};
}

RelayResult<void> check_redis_reachable(const RedisUri& uri, std::chrono::milliseconds timeout) {
  asio::io_context io;
  auto result = asio::co_spawn(io, probe_redis(io.get_executor(), uri, timeout), asio::use_future);
  // Runs on the calling thread until no work is left. That depends on the probe closing its
  // connection: an open one would keep its read loop, and so this call, going.
  io.run();
  return result.get();
}

}  // namespace tarnwick::relay
