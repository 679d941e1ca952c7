// RedisForwardFanout: stateless fan-out across every relay instance that
// shares one Redis. Each instance keeps its own local rings
// (StatelessForwardHub); Redis only carries payloads between instances.
//
// publish: PUBLISHes the payload once, as a forward message
// (docs/forward-message.md) tagged with this instance's origin, on the
// vault's channel (FORWARD_CHANNEL_PREFIX + vault id), then sends it to the
// local ring. A message above forward_message::INLINE_LIMIT is first SET
// under a body key of its own (FORWARD_BODY_PREFIX + a random id, expiring
// after FORWARD_BODY_TTL) and the channel carries a forward reference to it,
// so that no Redis configuration cuts off subscribers for a large push; the
// key is deleted at once when no other instance received the reference. Every other instance with pulls of that vault
// waiting is subscribed to the channel and sends the message's payload to its own ring; an instance skips the messages
// of its own origin. The count it answers is the local receivers reached plus the other instances that received it:
// PUBLISH's answer minus this instance's own subscription, when it holds one.
// (Around the moment a subscription starts or ends, the count may be off by
// one; it is for the log.)
//
// subscribe: a receiver of the local ring first, then the instance's
// subscription to the vault's channel (shared by all its pulls of that vault,
// RedisClient counts them); it completes once Redis has confirmed the
// subscription. The receiver holds the interest; the last receiver of a
// vault to go unsubscribes the instance. A reference is fetched (GET) before
// the local pulls get it; messages of the same channel that arrive
// meanwhile wait behind it, so each vault's pushes keep their order.
//
// Failures: while Redis is away, publish and subscribe fail with the
// client's RelayError::Internal, marked logged (RedisClient logs one line per
// outage). A publish that fails hands nothing to local pulls (other
// instances may have received it if the failure came after Redis did). Pulls
// already waiting keep waiting: the client subscribes again when Redis is
// back, and what was published meanwhile is lost, as it would be for a pull
// that was not waiting. A message that does not decode, and a reference
// whose body is gone (expired, or Redis restarted), is dropped with a
// throttled warning.
//
// Threads: publish and subscribe from any coroutine; messages arrive on the
// client's strand through the RedisMessageRoutes the client feeds.
#pragma once

#include "relay/base/logging.h"
#include "relay/redis/forward_message.h"
#include "relay/redis/redis_client.h"
#include "relay/redis/redis_message_routes.h"
#include "relay/sync/forward_fanout.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::relay {

inline constexpr std::string_view FORWARD_CHANNEL_PREFIX = "tarnwick:forward:";
inline constexpr std::string_view FORWARD_BODY_PREFIX = "tarnwick:forward-body:";
// Long enough for a subscriber that is busy with earlier messages; short, as
// the bodies of a burst of large pushes all stay in Redis this long.
inline constexpr std::chrono::seconds FORWARD_BODY_TTL{30};

// The vault's channel: the prefix and the 36-character lower-case id.
std::string forward_channel(const http::Uuid& vault);
// A large message's key: the prefix and the body id in 32 lower-case hex digits.
std::string forward_body_key(const ForwardBodyId& body);

class RedisForwardFanout final : public ForwardFanout, public std::enable_shared_from_this<RedisForwardFanout> {
 public:
  // Takes the messages of FORWARD_CHANNEL_PREFIX channels from `routes`,
  // which `client`'s on_message must feed. `origin` is this instance's id
  // (random unless a test sets it).
  static std::shared_ptr<RedisForwardFanout> start(std::shared_ptr<RedisClient> client, RedisMessageRoutes& routes,
                                                   std::optional<ForwardOrigin> origin = std::nullopt);

  boost::asio::awaitable<RelayResult<std::size_t>> publish(http::Uuid vault, StatelessForwardPayload payload) override;
  boost::asio::awaitable<RelayResult<ForwardReceiver>> subscribe(http::Uuid vault) override;

  const ForwardOrigin& origin() const { return origin_; }
  // Messages dropped because they did not decode, or their body was gone;
  // for tests and metrics.
  std::uint64_t malformed() const { return malformed_.load(); }

 private:
  struct Interest;
  RedisForwardFanout(std::shared_ptr<RedisClient> client, ForwardOrigin origin);
  boost::asio::awaitable<RelayResult<std::string>> carry_apart(std::string message);
  void deliver(std::string_view channel, std::string message);
  static boost::asio::awaitable<void> drain(std::shared_ptr<RedisForwardFanout> self, std::string channel);
  void hand_on(std::string_view channel, std::string_view message);
  bool held(const std::string& channel) const;
  void hold(const std::string& channel);
  void let_go(const std::string& channel);

  std::shared_ptr<RedisClient> client_;
  const ForwardOrigin origin_;
  StatelessForwardHub hub_;
  // Confirmed subscriptions this instance holds, per channel.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> held_;
  // Per channel, the messages waiting behind a reference's fetch; on the
  // client's strand only.
  std::unordered_map<std::string, std::deque<std::string>> behind_fetch_;
  std::atomic<std::uint64_t> malformed_{0};
  ThrottledWarning malformed_warning_;
};

}  // namespace tarnwick::relay
