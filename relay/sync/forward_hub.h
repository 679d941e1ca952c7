// The stateless forward hub: one bounded broadcast channel per vault, through
// which a push hands its records to the pulls of that vault waiting right now.
// These are an instance's local rings; ForwardFanout (forward_fanout.h)
// carries pushes to them, from this process or from the other instances.
//
// Channel contract:
// - a receiver sees every payload sent after it subscribed, in send order;
//   all receivers of a payload share it, read-only (a large push waited for
//   by many pulls is held once), and so may the answer built from it;
// - the channel keeps the last FORWARD_CHANNEL_CAPACITY payloads; a payload is
//   released once every receiver that existed when it was sent has taken it,
//   or when a newer payload overwrites it;
// - a receiver that fell further behind is told how many it missed (Lagged)
//   and then continues with the oldest payload still kept;
// - send never waits and reports how many receivers will get the payload; with
//   no receiver it reaches no one and the payload is dropped;
// - the channel closes when its last sender handle is gone (never, while the
//   hub holds it); receivers then drain what is left and see Closed.
//
// Threads: every operation is thread-safe. A receive completes on its
// handler's associated executor (for a coroutine, the coroutine's executor).
// It supports per-operation cancellation (terminal, partial or total, e.g.
// from `||` of the awaitable operators): the wait ends at once with
// asio::error::operation_aborted and the payload it would have taken stays
// for the next receive. Cancellation is emitted, as usual for Asio, from the
// execution context of the waiting coroutine (its strand).
#pragma once

#include "http/response_body.h"
#include "http/uuid.h"
#include "relay/base/records.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tarnwick::relay {

inline constexpr std::size_t FORWARD_CHANNEL_CAPACITY = 64;

// One pushed batch as forwarded to pullers; never leaves the process.
struct StatelessForwardPayload {
  std::vector<RelayOp> ops;
  std::vector<RelayCheckpoint> checkpoints;
  std::vector<RelaySnapshot> snapshots;
  std::vector<RelayApproval> approvals;
  std::vector<RelayAudit> audits;
  friend bool operator==(const StatelessForwardPayload&, const StatelessForwardPayload&) = default;
};

// The one answer encoded from a payload for every pull that gets all of it:
// the first such pull builds it, and the pulls that come while a response
// still holds it write the same text. A pull that comes while it is being
// built waits for it (on its own thread: encoding is memory work only)
// rather than build a copy the budget may not hold.
class WholeAnswer {
 public:
  using Build = std::function<std::shared_ptr<const http::SharedText>()>;
  // The answer while some response holds it, else what `build` makes now
  // (nothing when it refuses: the next caller tries again).
  std::shared_ptr<const http::SharedText> get_or_build(const Build& build) const;

 private:
  mutable std::mutex mutex_;
  mutable std::weak_ptr<const http::SharedText> answer_;
};

// What the receivers of one payload share.
struct SharedPayload {
  explicit SharedPayload(StatelessForwardPayload p) : payload(std::move(p)) {}
  const StatelessForwardPayload payload;
  WholeAnswer whole_answer;
};

// A payload as its receivers share it. Compares by content.
class ForwardedPayload {
 public:
  ForwardedPayload();                                // empty
  ForwardedPayload(StatelessForwardPayload payload)  // NOLINT: a payload converts implicitly
      : shared_(std::make_shared<const SharedPayload>(std::move(payload))) {}
  explicit ForwardedPayload(std::shared_ptr<const SharedPayload> shared) : shared_(std::move(shared)) {}
  const StatelessForwardPayload& operator*() const { return shared_->payload; }
  const StatelessForwardPayload* operator->() const { return &shared_->payload; }
  const WholeAnswer& whole_answer() const { return shared_->whole_answer; }
  friend bool operator==(const ForwardedPayload& a, const ForwardedPayload& b) { return *a == *b; }

 private:
  std::shared_ptr<const SharedPayload> shared_;
};

// The receiver fell behind and `skipped` payloads were dropped for it.
struct ForwardLagged {
  std::uint64_t skipped;
  friend bool operator==(const ForwardLagged&, const ForwardLagged&) = default;
};
// Every sender is gone and nothing is left to take.
struct ForwardClosed {
  friend bool operator==(const ForwardClosed&, const ForwardClosed&) = default;
};
// Nothing to take yet (try_receive only).
struct ForwardEmpty {
  friend bool operator==(const ForwardEmpty&, const ForwardEmpty&) = default;
};

using ForwardReceiveResult = std::variant<ForwardedPayload, ForwardLagged, ForwardClosed>;
using ForwardTryReceiveResult = std::variant<ForwardedPayload, ForwardLagged, ForwardClosed, ForwardEmpty>;
using ForwardReceiveSignature = void(boost::system::error_code, ForwardReceiveResult);

namespace forward_detail {
class Channel;
struct ReceiverCore;
}  // namespace forward_detail

// One subscription. Move-only; destroying it unsubscribes at once, and a
// receive still waiting completes with operation_aborted.
class ForwardReceiver {
 public:
  ForwardReceiver(ForwardReceiver&&) noexcept;
  ForwardReceiver& operator=(ForwardReceiver&&) noexcept;
  ForwardReceiver(const ForwardReceiver&) = delete;
  ForwardReceiver& operator=(const ForwardReceiver&) = delete;
  ~ForwardReceiver();

  // Takes the next payload (or lag/closed report) without waiting.
  ForwardTryReceiveResult try_receive();

  // Ends the receive waiting now, if any, with operation_aborted; the payload
  // it would have taken stays for the next receive. Callable from any thread.
  void cancel_receive();

  // Keeps `interest` (e.g. a cluster-wide subscription that feeds this
  // channel) alive for as long as this receiver is subscribed: it is let go
  // right after the receiver unsubscribes, on whichever thread drops it.
  void attach(std::shared_ptr<const void> interest) { interest_ = std::move(interest); }

  // Waits for the next payload, lag report or close:
  //   void(boost::system::error_code, ForwardReceiveResult)
  // One receive at a time per receiver (a second one completes at once with
  // asio::error::in_progress); don't call try_receive while one is waiting.
  template <class CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, ForwardReceiveSignature>(
        [](auto handler, ForwardReceiver* self) {
          // Taken before type erasure: posting needs an executor that can be
          // required never to run the completion inline.
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler,
                                                                                 boost::asio::system_executor());
          self->start_receive(std::move(handler), std::move(ex));
        },
        token, this);
  }

 private:
  friend class ForwardSender;
  ForwardReceiver(std::shared_ptr<forward_detail::Channel> channel, std::shared_ptr<forward_detail::ReceiverCore> core);
  void start_receive(boost::asio::any_completion_handler<ForwardReceiveSignature> handler,
                     boost::asio::any_io_executor executor);
  void release();

  std::shared_ptr<forward_detail::Channel> channel_;
  std::shared_ptr<forward_detail::ReceiverCore> core_;
  std::shared_ptr<const void> interest_;
};

// A handle to the sending side of one channel; copies share the channel.
class ForwardSender {
 public:
  ForwardSender(const ForwardSender&);
  ForwardSender& operator=(const ForwardSender&);
  ForwardSender(ForwardSender&&) noexcept;
  ForwardSender& operator=(ForwardSender&&) noexcept;
  ~ForwardSender();

  // A fresh channel with no receiver.
  static ForwardSender create_channel();

  // Number of receivers that will get the payload; 0 means it reached no one
  // and was dropped.
  std::size_t send(StatelessForwardPayload payload) const;
  // A receiver that sees the payloads sent from now on.
  ForwardReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  explicit ForwardSender(std::shared_ptr<forward_detail::Channel> channel);
  void release();

  std::shared_ptr<forward_detail::Channel> channel_;
};

// Vault id -> that vault's channel, created on first use and kept for the
// life of the hub. The mutex is held only for one lookup or insertion.
class StatelessForwardHub {
 public:
  ForwardSender sender_for_vault(const http::Uuid& vault_id);
  std::size_t vault_count() const;

 private:
  struct UuidHash {
    std::size_t operator()(const http::Uuid& id) const noexcept;
  };
  mutable std::mutex mutex_;
  std::unordered_map<http::Uuid, ForwardSender, UuidHash> senders_;
};

}  // namespace tarnwick::relay
