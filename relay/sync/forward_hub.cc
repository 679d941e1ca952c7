/*
 * Hands each payload sent for a vault to every receiver subscribed at that moment, through a fixed
 * ring of slots shared by one sender group. A send fills the slot at the tail and wakes waiting
 * receives; a wake only posts a finish step to the handler's executor, and that step takes the
 * payload and completes the receive. Ring, positions and pending receives are guarded by the
 * channel's mutex, which is released before handlers run. A receiver that falls a whole ring
 * behind is told how many payloads it lost. When the last sender goes, the channel closes, and
 * receivers drain what is left first.
 */
#include "relay/sync/forward_hub.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace tarnwick::relay {

namespace asio = boost::asio;

namespace forward_detail {

using Handler = asio::any_completion_handler<ForwardReceiveSignature>;

// One receive in flight.
struct Pending {
  Handler handler;
  asio::any_io_executor executor;  // tracks work: the context keeps running while we wait
  bool woken = false;              // a finish step is posted; nothing else may post one
  bool cancelled = false;          // the finish step reports operation_aborted and takes nothing
};

// Guarded by the channel's mutex. Shared with the posted finish steps, so that a receive can still
// complete with an abort after its ForwardReceiver is gone.
struct ReceiverCore {
  std::uint64_t next = 0;  // position of the next payload to take
  bool subscribed = true;
  std::shared_ptr<Pending> pending;
};

class Channel {
 public:
  struct Slot {
    // Which send the slot holds. A reader compares it with its own position to see whether its
    // payload was overwritten.
    std::uint64_t position = 0;
    std::shared_ptr<const SharedPayload> value;
    // Set to the receiver count at the send: with 2 receivers, the first take leaves 1, the second
    // leaves 0 and frees the payload without waiting for the slot's reuse.
    std::size_t remaining = 0;  // receivers still to take it
  };

  std::mutex mutex;
  std::array<Slot, FORWARD_CHANNEL_CAPACITY> ring;
  std::uint64_t tail = 0;  // position of the next send
  std::size_t receivers = 0;
  bool closed = false;
  // A core is listed here exactly while its pending receive has `woken` false; whoever sets
  // `woken` also removes it, under the mutex, so each receive gets one finish step.
  std::vector<std::shared_ptr<ReceiverCore>> waiting;  // receivers whose receive is not yet woken
  // Atomic because copying a sender does not take the mutex; only the last one to go locks it, to
  // close the channel.
  std::atomic<std::size_t> senders{0};
};

namespace {

struct Taken {
  enum class Kind { Value, Lagged, Closed, Empty } kind;
  std::shared_ptr<const SharedPayload> value;
  std::uint64_t skipped = 0;
};

// Caller holds the channel mutex.
Taken take(Channel& ch, ReceiverCore& rc) {
  if (rc.next < ch.tail) {
    Channel::Slot& slot = ch.ring[rc.next % FORWARD_CHANNEL_CAPACITY];
    // Positions map to slots by remainder. For a ring of 4 with tail 10 and next 3, slot 3 holds
    // position 7, so 3 was overwritten; the oldest still held is 6, 3 payloads are reported
    // skipped, and the next take starts at 6.
    if (slot.position != rc.next) {
      // Overwritten: skip to the oldest payload still held.
      const std::uint64_t oldest = ch.tail - FORWARD_CHANNEL_CAPACITY;
      Taken t{Taken::Kind::Lagged, nullptr, oldest - rc.next};
      rc.next = oldest;
      return t;
    }
    Taken t{Taken::Kind::Value, slot.value};
    if (--slot.remaining == 0) slot.value.reset();
    ++rc.next;
    return t;
  }
  // Reached only once everything sent has been taken, so a closed channel still delivers its last
  // payloads before it reports Closed.
  return {ch.closed ? Taken::Kind::Closed : Taken::Kind::Empty};
}

ForwardedPayload extract(const std::shared_ptr<const SharedPayload>& value) { return ForwardedPayload(value); }

void finish(std::shared_ptr<Channel> ch, std::shared_ptr<ReceiverCore> rc, std::shared_ptr<Pending> p);

// Called after the channel's mutex is released. Posting rather than calling keeps the receiver's
// handler off the stack of the sender or canceller.
void post_finish(const std::shared_ptr<Channel>& ch, const std::shared_ptr<ReceiverCore>& rc,
                 const std::shared_ptr<Pending>& p) {
  asio::post(p->executor, [ch = ch, rc = rc, p = p]() mutable { finish(std::move(ch), std::move(rc), std::move(p)); });
}

// Runs on the handler's executor: takes what is there, unless cancelled, and
// completes the receive.
void finish(std::shared_ptr<Channel> ch, std::shared_ptr<ReceiverCore> rc, std::shared_ptr<Pending> p) {
  boost::system::error_code ec;
  Taken taken{Taken::Kind::Empty};
  {
    std::lock_guard lock(ch->mutex);
    if (p->cancelled || !rc->subscribed) {
      ec = asio::error::operation_aborted;
    } else {
      taken = take(*ch, *rc);
      // A try_receive between the wake and this step can have taken the payload. The receive goes
      // back on the waiting list with `woken` cleared, so that the next send can post a step
      // again.
      if (taken.kind == Taken::Kind::Empty) {  // not expected; wait again rather than report nothing
        p->woken = false;
        ch->waiting.push_back(rc);
        return;
      }
    }
    // Cleared before the handler runs, since a handler that starts its next receive would
    // otherwise get in_progress.
    if (rc->pending == p) rc->pending.reset();
  }
  ForwardReceiveResult result;
  switch (taken.kind) {
    case Taken::Kind::Value: result = extract(taken.value); break;
    case Taken::Kind::Lagged: result = ForwardLagged{taken.skipped}; break;
    case Taken::Kind::Closed: result = ForwardClosed{}; break;
    case Taken::Kind::Empty: break;
  }
  Handler handler = std::move(p->handler);
  auto work = std::move(p->executor);  // released after the handler has run
  std::move(handler)(ec, std::move(result));
}

// Installed in the receive's cancellation slot; harmless after completion.
struct CancelReceive {
  // Weak, because the slot may keep this object after the receive has completed; it must not keep
  // the channel or the handler alive.
  std::weak_ptr<Channel> channel;
  std::weak_ptr<ReceiverCore> core;
  std::weak_ptr<Pending> pending;

  void operator()(asio::cancellation_type_t type) const {
    constexpr auto any = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total;
    if ((type & any) == asio::cancellation_type::none) return;
    auto ch = channel.lock();
    auto rc = core.lock();
    auto p = pending.lock();
    if (!ch || !rc || !p) return;
    {
      std::lock_guard lock(ch->mutex);
      // Tells this receive from a later one on the same receiver, which a stale cancellation must
      // not abort.
      if (rc->pending != p) return;  // already completed
      p->cancelled = true;
      if (p->woken) return;  // the posted finish step reports the abort
      p->woken = true;
      std::erase(ch->waiting, rc);
    }
    post_finish(ch, rc, p);
  }
};

// Caller holds the mutex: hands every waiting receive to a finish step.
std::vector<std::pair<std::shared_ptr<ReceiverCore>, std::shared_ptr<Pending>>> wake_all(Channel& ch) {
  // Pairs are returned so that the caller can post the finish steps once it has unlocked.
  std::vector<std::pair<std::shared_ptr<ReceiverCore>, std::shared_ptr<Pending>>> woken;
  woken.reserve(ch.waiting.size());
  for (auto& rc : ch.waiting) {
    rc->pending->woken = true;
    woken.emplace_back(rc, rc->pending);
  }
  ch.waiting.clear();
  return woken;
}

}  // namespace
}  // namespace forward_detail

using forward_detail::Channel;
using forward_detail::ReceiverCore;

// ---------------------------------------------------------------------------
// ForwardReceiver

ForwardReceiver::ForwardReceiver(std::shared_ptr<Channel> channel, std::shared_ptr<ReceiverCore> core)
    : channel_(std::move(channel)), core_(std::move(core)) {}

ForwardReceiver::ForwardReceiver(ForwardReceiver&& other) noexcept = default;

ForwardReceiver& ForwardReceiver::operator=(ForwardReceiver&& other) noexcept {
  if (this != &other) {
    // Gives up the old subscription first; a receive still pending on it completes with
    // operation_aborted.
    release();
    channel_ = std::move(other.channel_);
    core_ = std::move(other.core_);
    interest_ = std::move(other.interest_);
  }
  return *this;
}

ForwardReceiver::~ForwardReceiver() { release(); }

// Ends the subscription and aborts a pending receive. Does nothing more than drop the interest on
// a moved-from receiver, whose core is null.
void ForwardReceiver::release() {
  if (!core_) {
    interest_.reset();
    return;
  }
  std::vector<std::shared_ptr<const SharedPayload>> released;  // freed after unlocking
  std::shared_ptr<forward_detail::Pending> abort;
  {
    std::lock_guard lock(channel_->mutex);
    core_->subscribed = false;
    const std::uint64_t tail = channel_->tail;
    const std::uint64_t first = std::max(core_->next,
                                         tail > FORWARD_CHANNEL_CAPACITY ? tail - FORWARD_CHANNEL_CAPACITY : 0);
    // Gives back this receiver's share of each payload it was counted for but did not take, or
    // those slots would stay filled until overwritten. Positions that fell out of the ring are
    // skipped: for a ring of 4, tail 10 and next 3, it visits 6 to 9.
    for (std::uint64_t pos = first; pos < tail; ++pos) {
      auto& slot = channel_->ring[pos % FORWARD_CHANNEL_CAPACITY];
      if (slot.position == pos && slot.remaining > 0 && --slot.remaining == 0)
        released.push_back(std::move(slot.value));
    }
    --channel_->receivers;
    std::erase(channel_->waiting, core_);
    if (auto& p = core_->pending) {
      p->cancelled = true;
      if (!p->woken) {
        p->woken = true;
        abort = p;
      }
    }
  }
  if (abort) forward_detail::post_finish(channel_, core_, abort);
  channel_.reset();
  core_.reset();
  interest_.reset();  // last: it stood for as long as the receiver was subscribed
}

// Never waits. It competes with a pending async receive for the same position, so a payload taken
// here is not delivered there.
ForwardTryReceiveResult ForwardReceiver::try_receive() {
  if (!core_) return ForwardClosed{};
  forward_detail::Taken taken;
  {
    std::lock_guard lock(channel_->mutex);
    taken = forward_detail::take(*channel_, *core_);
  }
  switch (taken.kind) {
    case forward_detail::Taken::Kind::Value: return forward_detail::extract(taken.value);
    case forward_detail::Taken::Kind::Lagged: return ForwardLagged{taken.skipped};
    case forward_detail::Taken::Kind::Closed: return ForwardClosed{};
    default: return ForwardEmpty{};
  }
}

// Aborts the pending receive but keeps the subscription and its position: the aborted receive
// takes nothing, and the next one finds any payload that had arrived.
void ForwardReceiver::cancel_receive() {
  if (!core_) return;
  std::shared_ptr<forward_detail::Pending> abort;
  {
    std::lock_guard lock(channel_->mutex);
    auto& p = core_->pending;
    if (!p || p->cancelled) return;
    p->cancelled = true;
    if (p->woken) return;  // the posted finish step reports the abort
    p->woken = true;
    std::erase(channel_->waiting, core_);
    abort = p;
  }
  forward_detail::post_finish(channel_, core_, abort);
}

void ForwardReceiver::start_receive(forward_detail::Handler handler, asio::any_io_executor handler_executor) {
  // Tracked work keeps the handler's context from running out of work while the receive only sits
  // in the waiting list.
  auto executor = asio::prefer(std::move(handler_executor), asio::execution::outstanding_work.tracked);
  auto p = std::make_shared<forward_detail::Pending>(forward_detail::Pending{std::move(handler), std::move(executor)});
  // Errors are posted too, so the handler never runs inside start_receive.
  auto fail_now = [&](boost::system::error_code ec) {
    asio::post(p->executor, [p, ec]() mutable {
      auto handler = std::move(p->handler);
      std::move(handler)(ec, ForwardReceiveResult{});
    });
  };
  if (!core_) return fail_now(asio::error::operation_aborted);  // moved-from receiver

  auto slot = asio::get_associated_cancellation_slot(p->handler);
  {
    std::unique_lock lock(channel_->mutex);
    // One receive at a time for each receiver; a second fails and leaves the first as it was.
    if (core_->pending) {
      lock.unlock();
      return fail_now(asio::error::in_progress);
    }
    core_->pending = p;
    if (core_->next >= channel_->tail && !channel_->closed) {
      channel_->waiting.push_back(core_);
      // Installed under the mutex: a finish step needs it too, so the receive cannot complete
      // while its slot is being filled.
      if (slot.is_connected())
        slot.template emplace<forward_detail::CancelReceive>(forward_detail::CancelReceive{channel_, core_, p});
      return;
    }
    p->woken = true;  // something is there already
  }
  forward_detail::post_finish(channel_, core_, p);
}

// ---------------------------------------------------------------------------
// ForwardSender

ForwardSender::ForwardSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
  channel_->senders.fetch_add(1, std::memory_order_relaxed);
}

ForwardSender::ForwardSender(const ForwardSender& other) : ForwardSender(other.channel_) {}

ForwardSender& ForwardSender::operator=(const ForwardSender& other) {
  if (this != &other) {
    // Counted by hand, as the assignment below copies the pointer without the counting
    // constructor.
    other.channel_->senders.fetch_add(1, std::memory_order_relaxed);
    release();
    channel_ = other.channel_;
  }
  return *this;
}

// Takes over the other's place in the count, so nothing is added; the emptied sender's release()
// then does nothing.
ForwardSender::ForwardSender(ForwardSender&& other) noexcept : channel_(std::move(other.channel_)) {}

ForwardSender& ForwardSender::operator=(ForwardSender&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ForwardSender::~ForwardSender() { release(); }

void ForwardSender::release() {
  if (!channel_) return;
  // Only the last sender sees 1 here. Waiting receivers have nothing left to take, so waking them
  // makes their receives report Closed.
  if (channel_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::vector<std::pair<std::shared_ptr<ReceiverCore>, std::shared_ptr<forward_detail::Pending>>> woken;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->closed = true;
      woken = forward_detail::wake_all(*channel_);
    }
    for (auto& [rc, p] : woken) forward_detail::post_finish(channel_, rc, p);
  }
  channel_.reset();
}

ForwardSender ForwardSender::create_channel() { return ForwardSender(std::make_shared<Channel>()); }

// Returns the number of subscribed receivers, whether or not each has a receive in flight. With
// none, the payload is dropped and the ring stays untouched.
std::size_t ForwardSender::send(StatelessForwardPayload payload) const {
  auto value = std::make_shared<const SharedPayload>(std::move(payload));
  std::shared_ptr<const SharedPayload> overwritten;  // freed after unlocking
  std::vector<std::pair<std::shared_ptr<ReceiverCore>, std::shared_ptr<forward_detail::Pending>>> woken;
  std::size_t reached = 0;
  {
    std::lock_guard lock(channel_->mutex);
    reached = channel_->receivers;
    if (reached == 0) return 0;
    auto& slot = channel_->ring[channel_->tail % FORWARD_CHANNEL_CAPACITY];
    // Still set only if some receiver has not taken the payload from one ring length ago; that
    // receiver will get Lagged.
    overwritten = std::move(slot.value);
    slot.position = channel_->tail;
    slot.value = std::move(value);
    slot.remaining = reached;
    ++channel_->tail;
    woken = forward_detail::wake_all(*channel_);
  }
  for (auto& [rc, p] : woken) forward_detail::post_finish(channel_, rc, p);
  return reached;
}

ForwardReceiver ForwardSender::subscribe() const {
  auto core = std::make_shared<ReceiverCore>();
  {
    std::lock_guard lock(channel_->mutex);
    // Starts at the tail, so earlier payloads are not seen. Position and count change under one
    // lock, which keeps each slot's `remaining` equal to the receivers that are due it.
    core->next = channel_->tail;
    ++channel_->receivers;
  }
  return ForwardReceiver(channel_, std::move(core));
}

std::size_t ForwardSender::receiver_count() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->receivers;
}

// ---------------------------------------------------------------------------
// StatelessForwardHub

std::size_t StatelessForwardHub::UuidHash::operator()(const http::Uuid& id) const noexcept {
  std::uint64_t halves[2];
  std::memcpy(halves, id.bytes.data(), sizeof halves);
  // The multiplication keeps the halves from cancelling: with a plain XOR, every id with two equal
  // halves would hash to 0.
  return static_cast<std::size_t>(halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ULL));
}

ForwardSender StatelessForwardHub::sender_for_vault(const http::Uuid& vault_id) {
  std::lock_guard lock(mutex_);
  auto it = senders_.find(vault_id);
  // The map's own sender counts too, so a channel stays open while its entry stands, even after
  // the returned copies are gone.
  if (it == senders_.end()) it = senders_.emplace(vault_id, ForwardSender::create_channel()).first;
  return it->second;
}

std::size_t StatelessForwardHub::vault_count() const {
  std::lock_guard lock(mutex_);
  return senders_.size();
}

ForwardedPayload::ForwardedPayload() {
  // One empty payload serves all default-constructed objects, so `shared_` is not null and no
  // allocation is made for each.
  static const auto empty = std::make_shared<const SharedPayload>(StatelessForwardPayload{});
  shared_ = empty;
}

std::shared_ptr<const http::SharedText> WholeAnswer::get_or_build(const Build& build) const {
  // Held during the build, so that simultaneous callers wait and share one answer. `build` must
  // not call back into this object.
  std::lock_guard lock(mutex_);
  if (auto answer = answer_.lock()) return answer;
  auto built = build();
  // Kept only weakly: the text is freed with its last holder, and a later call builds it again.
  answer_ = built;
  return built;
}

}  // namespace tarnwick::relay
