// RedisClient: one relay instance's way to Redis, with exactly two
// connections: one for commands (any command, scripts, PUBLISH), pipelined
// for every caller at once, and one subscriber connection that carries the
// channels someone in this instance is interested in.
//
// A connection counts as made once Redis has answered a PING on it (within
// reply_timeout): a server that takes connections but answers nothing
// (stopped, or its packets dropped) is not reachable.
//
// Deadlines: every command's reply must be complete within reply_timeout
// (redis_connection.h); a late one fails its connection, and with it the
// commands queued behind it, which is then made anew.
//
// Outages: when a connection fails (or cannot be made), the client logs ONE
// error line, "Redis unavailable: <detail>", for the whole outage, however
// many requests and reconnect attempts it spans. While a connection is down,
// its calls fail at once with RelayError::internal marked logged (text
// "Redis unavailable: <detail>"), and it reconnects in the background after
// first_backoff, doubling up to max_backoff. Once both connections are back
// it logs "Redis reachable again". Commands in flight when a connection
// fails get the same logged error. An error reply (-ERR ..., WRONGTYPE ...)
// is not an outage: it comes back as a RedisReply for the caller to judge.
//
// Subscriptions are counted per channel: the first subscribe() of a channel
// sends SUBSCRIBE and completes once Redis confirmed it; later ones share it;
// when the last RedisSubscription of a channel goes, UNSUBSCRIBE is sent.
// Messages of subscribed channels go to on_message, in the order Redis sent
// them. When the subscriber connection fails, on_subscriber_event(Lost) is
// called; once it is back and every channel that still has a subscription
// is subscribed again, on_subscriber_event(Restored): messages published in
// between are gone, and users must assume they missed some.
//
// Start-up: the connections are made in the background; calls made before
// the first attempt ended wait for it. check_redis_reachable() tells at
// start-up, before the runtime runs, whether Redis answers at all.
//
// Threads: every call may be made from any thread and completes on the
// caller's executor. The client's own work (both connections, the
// subscription counts, the callbacks) runs on a strand of `executor`;
// on_message and on_subscriber_event are called on it and must not block.
// Lifetime: stop() closes both connections, fails what is in flight and
// ends the background work (a connect attempt under way first runs out, at
// most connect_timeout); the client must be stopped before its executor
// goes away. Calls after stop() fail with RelayError::internal ("Redis
// client stopped").
#pragma once

#include "relay/base/relay_error.h"
#include "relay/redis/redis_command.h"
#include "relay/redis/redis_connection.h"
#include "relay/redis/redis_reply.h"
#include "relay/redis/redis_script.h"
#include "relay/redis/redis_uri.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::relay {

enum class RedisSubscriberEvent { Lost, Restored };

struct RedisClientOptions {
  RedisUri uri;
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds reply_timeout{5000};  // --redis-timeout
  std::chrono::milliseconds ping_interval{5000};
  std::chrono::milliseconds first_backoff{200};
  // Short: a server back from an outage is found within a second.
  std::chrono::milliseconds max_backoff{1000};
  // What one reply may cost (redis_reply.h); a published payload comes back
  // whole in one reply.
  std::size_t max_reply_bytes = std::size_t{128} << 20;
  std::size_t max_in_flight = 4096;  // per connection
  std::function<void(std::string_view channel, std::string payload)> on_message;
  std::function<void(RedisSubscriberEvent)> on_subscriber_event;
};

class RedisClient;

// Interest in one channel; move-only. Dropping it (on any thread) gives the
// interest up. Messages keep going to on_message while any subscription of
// the channel is held.
class RedisSubscription {
 public:
  RedisSubscription() = default;
  RedisSubscription(RedisSubscription&& other) noexcept = default;
  RedisSubscription& operator=(RedisSubscription&& other) noexcept;
  ~RedisSubscription();

  const std::string& channel() const { return channel_; }
  bool active() const { return client_ != nullptr; }

 private:
  friend class RedisClient;
  RedisSubscription(std::shared_ptr<RedisClient> client, std::string channel)
      : client_(std::move(client)), channel_(std::move(channel)) {}
  void release();

  std::shared_ptr<RedisClient> client_;
  std::string channel_;
};

class RedisClient : public std::enable_shared_from_this<RedisClient> {
 public:
  static std::shared_ptr<RedisClient> start(boost::asio::any_io_executor executor, RedisClientOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // The reply (an error reply included), or RelayError::internal: marked
  // logged during an outage; unmarked when the connection refused the
  // command itself (too many in flight).
  boost::asio::awaitable<RelayResult<RedisReply>> command(RedisCommand command);

  // EVALSHA, then EVAL when Redis does not know the script. Keys and
  // arguments are read until the call completes.
  boost::asio::awaitable<RelayResult<RedisReply>> eval(const RedisScript& script,
                                                       std::span<const std::string_view> keys,
                                                       std::span<const std::string_view> args);

  // PUBLISH: how many subscribers (of every instance) received it. An error
  // reply becomes RelayError::internal ("Redis refused PUBLISH: ...").
  boost::asio::awaitable<RelayResult<std::int64_t>> publish(std::string_view channel, std::string_view message);

  // Completes once this instance is subscribed to `channel` (at once when
  // it already was). RelayError::internal as for command(); an error reply
  // to SUBSCRIBE becomes "Redis refused SUBSCRIBE: ...".
  boost::asio::awaitable<RelayResult<RedisSubscription>> subscribe(std::string channel);

  boost::asio::awaitable<void> stop();

  // The client's strand: where on_message and on_subscriber_event run. Work
  // spawned on it runs between them, one step at a time.
  boost::asio::any_io_executor executor() const { return strand_; }

  // Outages reported so far (each logged once); for metrics and tests.
  std::uint64_t outages() const { return outages_.load(); }

  const RedisUri& uri() const { return options_.uri; }

 private:
  enum class LinkState { Starting, Up, Down };
  struct Link;
  struct Channel {
    std::size_t refs = 0;
    bool confirmed = false;  // subscribed on the current subscriber connection
  };
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  RedisClient(boost::asio::any_io_executor executor, RedisClientOptions options);
  friend class RedisSubscription;

  static boost::asio::awaitable<RelayResult<RedisReply>> run_command(std::shared_ptr<RedisClient> self,
                                                                     RedisCommand command);
  static boost::asio::awaitable<RelayResult<RedisSubscription>> run_subscribe(std::shared_ptr<RedisClient> self,
                                                                              std::string channel);
  static boost::asio::awaitable<void> run_stop(std::shared_ptr<RedisClient> self);
  static boost::asio::awaitable<void> supervise(std::shared_ptr<RedisClient> self, Link* link);

  // On the strand from here on.
  boost::asio::awaitable<RelayResult<std::shared_ptr<RedisConnection>>> usable(Link& link);
  boost::asio::awaitable<RelayResult<void>> confirm(std::shared_ptr<RedisConnection> conn, bool subscriber);
  boost::asio::awaitable<RelayResult<void>> resubscribe(std::shared_ptr<RedisConnection> conn);
  RedisConnectionOptions connection_options(bool subscriber);
  void set_state(Link& link, LinkState state);
  RelayError outage(const std::string& detail);
  RelayError unavailable() const;
  void recovered_if_whole();
  void release(const std::string& channel);
  void deliver(const std::string& channel, std::string payload);

  Strand strand_;
  RedisClientOptions options_;
  std::unique_ptr<Link> commands_;
  std::unique_ptr<Link> subscriber_;
  std::unordered_map<std::string, Channel> channels_;
  boost::asio::steady_timer supervisors_done_;
  int supervisors_ = 0;
  bool stopping_ = false;
  bool down_ = false;
  bool subscriber_lost_ = false;
  std::string outage_detail_;
  std::atomic<std::uint64_t> outages_{0};
};

// Connects once, sends PING and closes, each step within `timeout`, on
// `executor` (one handler at a time, as for RedisConnection).
// RelayError::internal with the reason (e.g. "cannot connect to h:6379:
// Connection refused", "Redis refused PING: NOAUTH ..."), not logged.
boost::asio::awaitable<RelayResult<void>> probe_redis(boost::asio::any_io_executor executor, RedisUri uri,
                                                      std::chrono::milliseconds timeout);
// probe_redis on a loop of its own: for start-up, before the runtime runs.
RelayResult<void> check_redis_reachable(const RedisUri& uri, std::chrono::milliseconds timeout);

}  // namespace tarnwick::relay
