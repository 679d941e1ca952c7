/*
 * Passes each published payload to the local hub and, through Redis, to other instances subscribed
 * to the vault's channel. Publishing goes to Redis first and to the local hub only once that
 * succeeded; messages coming back with this instance's own origin are then skipped. Incoming
 * messages go straight to the hub unless a reference is being resolved on their channel, in which
 * case they queue and a single coroutine drains them in order. A separate count of held
 * subscriptions, guarded by a mutex, lets publish leave itself out of the number of receivers.
 */
#include "relay/sync/redis/redis_forward_fanout.h"

#include "core/crypto/random_key.h"
#include "http/hex.h"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace tarnwick::relay {

// What a receiver holds: the instance's subscription to the channel, and its
// place in the count of subscriptions held.
struct RedisForwardFanout::Interest {
  Interest(std::weak_ptr<RedisForwardFanout> fanout, std::string channel, RedisSubscription subscription)
      : fanout(std::move(fanout)), channel(std::move(channel)), subscription(std::move(subscription)) {}
  ~Interest() {
    // Counted out before the subscription goes (and UNSUBSCRIBE is sent).
    if (auto f = fanout.lock()) f->let_go(channel);
  }
  // Weak, so that a receiver does not keep the fanout alive; once the fanout is gone there is no
  // count left to correct.
  std::weak_ptr<RedisForwardFanout> fanout;
  std::string channel;
  RedisSubscription subscription;
};

std::string forward_channel(const http::Uuid& vault) { return std::string(FORWARD_CHANNEL_PREFIX) + vault.to_string(); }

std::string forward_body_key(const ForwardBodyId& body) {
  std::string key(FORWARD_BODY_PREFIX);
  // High half first, so the byte 0x0a becomes "0a" and each byte takes exactly two characters.
  for (const std::uint8_t b : body) {
    key += http::hex_char(b >> 4);
    key += http::hex_char(b);
  }
  return key;
}

RedisForwardFanout::RedisForwardFanout(std::shared_ptr<RedisClient> client, ForwardOrigin origin)
    : client_(std::move(client)), origin_(origin) {}

std::shared_ptr<RedisForwardFanout> RedisForwardFanout::start(std::shared_ptr<RedisClient> client,
                                                              RedisMessageRoutes& routes,
                                                              std::optional<ForwardOrigin> origin) {
  if (!origin) {
    const auto key = core::generate_random_key();
    origin.emplace();
    std::copy_n(key.view().begin(), origin->size(), origin->begin());
  }
  // The object must be owned by a shared_ptr before the route is added, since the handler captures
  // a weak pointer to it. The handler does not extend its life: messages that arrive after its end
  // are ignored.
  std::shared_ptr<RedisForwardFanout> fanout(new RedisForwardFanout(std::move(client), *origin));
  routes.add(std::string(FORWARD_CHANNEL_PREFIX),
             [weak = std::weak_ptr<RedisForwardFanout>(fanout)](std::string_view channel, std::string message) {
               if (auto self = weak.lock()) self->deliver(channel, std::move(message));
             });
  return fanout;
}

boost::asio::awaitable<RelayResult<std::size_t>> RedisForwardFanout::publish(http::Uuid vault,
                                                                             StatelessForwardPayload payload) {
  const std::string channel = forward_channel(vault);
  std::string message = encode_forward_message(origin_, payload);
  std::optional<std::string> body_key;
  // A message of exactly the limit still travels inline.
  if (message.size() > forward_message::INLINE_LIMIT) {
    // The reference carries the origin too, so this instance can skip its own large messages
    // without fetching their bodies.
    ForwardReference reference{origin_, {}};
    const auto id = core::generate_random_key();
    std::copy_n(id.view().begin(), reference.body.size(), reference.body.begin());
    body_key = forward_body_key(reference.body);
    const std::string ttl_ms = std::to_string(std::chrono::milliseconds(FORWARD_BODY_TTL).count());
    // The body is stored before the reference is published, so a receiver that reacts at once
    // finds it. The expiry is given in milliseconds: 30 seconds become "30000".
    auto set = co_await client_->command(RedisCommand::of("SET", *body_key, message, "PX", ttl_ms));
    if (!set) co_return set.error();
    if (!set->status()) co_return RelayError::internal(fmt::format("Redis refused SET: {}", describe(*set)));
    message = encode_forward_reference(reference);
  }
  // Taken before publishing: our own subscription is among those PUBLISH
  // counts when it was confirmed before.
  const bool subscribed_here = held(channel);
  auto received = co_await client_->publish(channel, message);
  if (!received) co_return received.error();
  // Reached only after Redis accepted the message, so a failed publish leaves the local pulls
  // untouched.
  const std::size_t local = hub_.sender_for_vault(vault).send(std::move(payload));
  // With an answer of 3 and our own subscription among them, 2 others received it. The floor of 0
  // covers an answer of 0 while we still count a subscription as held, which would otherwise give
  // -1.
  const std::int64_t others = std::max<std::int64_t>(0, *received - (subscribed_here ? 1 : 0));
  // Nobody will fetch it: no need to hold it until it expires. Best effort.
  if (body_key && others == 0) co_await client_->command(RedisCommand::of("DEL", *body_key));
  co_return local + static_cast<std::size_t>(others);
}

boost::asio::awaitable<RelayResult<ForwardReceiver>> RedisForwardFanout::subscribe(http::Uuid vault) {
  // The receiver first: whatever the subscription brings in is kept for it.
  ForwardReceiver receiver = hub_.sender_for_vault(vault).subscribe();
  std::string channel = forward_channel(vault);
  auto subscription = co_await client_->subscribe(channel);
  if (!subscription) co_return subscription.error();
  // Counted once per receiver, and before the Interest exists, because its destructor takes one
  // off again. A failed subscription returns above and leaves the count alone.
  hold(channel);
  receiver.attach(std::make_shared<const Interest>(weak_from_this(), std::move(channel), std::move(*subscription)));
  co_return receiver;
}

void RedisForwardFanout::deliver(std::string_view channel, std::string message) {
  const auto origin = forward_message_origin(message);
  if (origin && *origin == origin_) return;  // handed to the local pulls when it was published
  // An entry for the channel, even an empty one, means that a drain is running for it.
  auto waiting = behind_fetch_.find(std::string(channel));
  const bool reference = message.starts_with(forward_message::REFERENCE_MAGIC);
  if (waiting == behind_fetch_.end() && !reference) {
    hand_on(channel, message);
    return;
  }
  if (waiting != behind_fetch_.end()) {
    // Inline messages queue as well: if a reference is followed by two small messages, both wait
    // until its body has been handed on.
    waiting->second.push_back(std::move(message));
    return;
  }
  // The entry is made before the coroutine is spawned, so a message arriving before it first runs
  // joins the queue instead of starting a second drain.
  behind_fetch_[std::string(channel)].push_back(std::move(message));
  boost::asio::co_spawn(client_->executor(), drain(shared_from_this(), std::string(channel)),
                        log_failure_of("Redis forward drain"));
}

// On the client's strand, as deliver: takes the channel's messages in order
// until none is left, fetching each reference's body first.
boost::asio::awaitable<void> RedisForwardFanout::drain(std::shared_ptr<RedisForwardFanout> self, std::string channel) {
  for (;;) {
    // Looked up afresh on every pass: while the fetch below was suspended, deliver may have added
    // other channels, and a rehash invalidates iterators.
    auto waiting = self->behind_fetch_.find(channel);
    if (waiting->second.empty()) {
      // Nothing suspends between the empty check and this erase, so on the strand no message can
      // slip in between and be lost.
      self->behind_fetch_.erase(waiting);
      co_return;
    }
    std::string message = std::move(waiting->second.front());
    // The message leaves the queue before its fetch, but the entry stays, which keeps later
    // arrivals waiting.
    waiting->second.pop_front();
    if (auto reference = decode_forward_reference(message)) {
      auto body = co_await self->client_->command(RedisCommand::of("GET", forward_body_key(reference->body)));
      if (!body || !body->bulk()) {
        // Redis away (the client logged it), or the body expired or went with a restart.
        ++self->malformed_;
        self->malformed_warning_.warn(fmt::format("dropped a forward message on Redis channel {}: its body is {}",
                                                  channel, body ? "gone" : "out of reach"));
        continue;
      }
      // The stored body is the complete encoded message that publish would have sent inline, so it
      // decodes the same way from here.
      message = std::move(*body->bulk());
    }
    self->hand_on(channel, message);
  }
}

void RedisForwardFanout::hand_on(std::string_view channel, std::string_view message) {
  // Relies on the channel starting with the prefix, as the route was registered for it; the rest
  // must parse as the vault id.
  auto vault = http::parse_uuid(channel.substr(FORWARD_CHANNEL_PREFIX.size()));
  auto decoded = decode_forward_message(message);
  if (!vault || !decoded) {
    ++malformed_;
    malformed_warning_.warn(fmt::format("dropped a forward message on Redis channel {} that does not decode ({} bytes)",
                                        channel, message.size()));
    return;
  }
  hub_.sender_for_vault(*vault).send(std::move(decoded->payload));
}

bool RedisForwardFanout::held(const std::string& channel) const {
  // The lock is needed because publishing coroutines and receivers being destroyed may be on
  // different threads.
  std::lock_guard lock(mutex_);
  return held_.contains(channel);
}

void RedisForwardFanout::hold(const std::string& channel) {
  std::lock_guard lock(mutex_);
  ++held_[channel];
}

void RedisForwardFanout::let_go(const std::string& channel) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(channel);
  // Erased at zero because held() only asks whether the key exists. With two receivers the first
  // to go leaves 1 and the channel stays held; the second removes it.
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

}  // namespace tarnwick::relay
