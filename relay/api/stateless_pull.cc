// The wait of a stateless pull. Thousands of pulls may wait at once, so one
// waiting pull holds only what it must: its subscription, one timer, and one
// readiness wait on the client's socket, raced by a single operation whose
// first finisher cancels the other two. No strand and no coroutine per
// racer: the race is decided under a small lock of its own.
#include "relay/api/sync_routes.h"
#include "relay/base/logging.h"
#include "relay/store/reads.h"
#include "relay/sync/answer_lease.h"
#include "relay/sync/records_writer.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <mutex>
#include <optional>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;

void log_lag(std::string_view vault_id, std::uint64_t skipped) {
  log_warn("stateless forwarding receiver lagged for vault {} (skipped={})", vault_id, skipped);
}

// A stateless pull's reply from the payloads it received, in arrival order,
// without copying their records: the operations the caller should see (and
// the version vector they make), and everything else unless it asked for
// checkpoints only.
PullReplyView stateless_reply(const std::vector<ForwardedPayload>& payloads, const SeqMap& since,
                              bool checkpoints_only) {
  PullReplyView reply;
  auto add = [](auto& to, const auto& from) {
    for (const auto& record : from) to.push_back(&record);
  };
  for (const auto& payload : payloads) {
    for (const auto& op : payload->ops) {
      if (checkpoints_only || (!since.empty() && !passes_since(since, op.device_id, op.seq))) continue;
      reply.ops.push_back(&op);
      auto [it, inserted] = reply.version_vector.try_emplace(op.device_id, op.seq);
      if (!inserted) it->second = std::max(it->second, op.seq);
    }
    add(reply.checkpoints, payload->checkpoints);
    if (checkpoints_only) continue;
    add(reply.snapshots, payload->snapshots);
    add(reply.approvals, payload->approvals);
    add(reply.audits, payload->audits);
  }
  return reply;
}

// What ended one wait.
struct WaitOutcome {
  // Cutoff: the server is shutting down; answered as at the deadline.
  enum class Kind { Received, Deadline, ClientReadable, Cutoff } kind = Kind::Deadline;
  boost::system::error_code ec;  // of the receive
  ForwardReceiveResult result;
};
using WaitSignature = void(WaitOutcome);

// One race of the receive, the deadline and the client's socket.
class Race : public std::enable_shared_from_this<Race> {
 public:
  // `executor`: the handler's own, taken before type erasure; the racers'
  // handlers and the completion run there.
  Race(asio::any_io_executor executor, ForwardReceiver& receiver, asio::ip::tcp::socket* client, PollCutoff* cutoff,
       asio::any_completion_handler<WaitSignature> handler)
      : timer_(executor),
        receiver_(receiver),
        client_(client),
        cutoff_(cutoff),
        handler_(std::move(handler)) {}  // (constructed, never assigned: assignment wraps the handler in itself)

  void start(std::chrono::steady_clock::time_point deadline) {
    // The cutoff comes from another thread: it only posts the finish here,
    // where the other racers finish too.
    auto on_cut = [weak = weak_from_this(), executor = timer_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->finish({WaitOutcome::Kind::Cutoff, {}, {}});
      });
    };
    // Held while the racers start, so that an early finisher finds them all started.
    std::lock_guard lock(mutex_);
    if (cutoff_) {
      if (auto watch = cutoff_->watch(on_cut)) {
        cut_watch_.emplace(std::move(*watch));
      } else {
        on_cut();  // already shutting down: no wait
      }
    }
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->finish({WaitOutcome::Kind::Deadline, {}, {}});
    });
    if (client_) {
      client_->async_wait(asio::socket_base::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                            // An error other than our own cancel also means: go and look at the socket.
                            if (ec != asio::error::operation_aborted)
                              self->finish({WaitOutcome::Kind::ClientReadable, {}, {}});
                          });
    }
    receiver_.async_receive(asio::bind_executor(
        timer_.get_executor(), [self = shared_from_this()](boost::system::error_code ec, ForwardReceiveResult result) {
          self->finish({WaitOutcome::Kind::Received, ec, std::move(result)});
        }));
  }

 private:
  // The first finisher decides; the others are cancelled. The pull resumes
  // once the receive is over too (a receiver takes one receive at a time,
  // and the pull may wait again at once); a payload the cancel came too late
  // for is handed on rather than lost.
  void finish(WaitOutcome outcome) {
    std::unique_lock lock(mutex_);
    const bool is_receive = outcome.kind == WaitOutcome::Kind::Received;
    if (decided_) {
      if (!is_receive || !outcome_) return;  // a loser's late completion
      // The cancelled receive is over: complete with what was decided, or
      // with the payload it took before the cancel reached it.
      if (!outcome.ec) *outcome_ = std::move(outcome);
      outcome = std::move(*outcome_);
      outcome_.reset();
    } else {
      decided_ = true;
      cut_watch_.reset();
      if (outcome.kind != WaitOutcome::Kind::Deadline) timer_.cancel();
      if (client_ && outcome.kind != WaitOutcome::Kind::ClientReadable) {
        boost::system::error_code ignored;
        client_->cancel(ignored);
      }
      if (!is_receive) {
        outcome_ = std::move(outcome);
        lock.unlock();
        receiver_.cancel_receive();  // its handler completes the race
        return;
      }
    }
    auto handler = std::move(handler_);
    lock.unlock();
    // Every finisher is a completion handler running on the server's threads,
    // never the initiation itself: resuming the pull right here is safe and
    // spares a trip through the scheduler per answered pull.
    asio::dispatch(timer_.get_executor(), [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
      std::move(handler)(std::move(outcome));
    });
  }

  std::mutex mutex_;
  bool decided_ = false;
  std::optional<WaitOutcome> outcome_;  // decided, waiting for the cancelled receive to end
  asio::steady_timer timer_;
  ForwardReceiver& receiver_;
  asio::ip::tcp::socket* client_;
  PollCutoff* cutoff_;
  std::optional<PollCutoff::Watch> cut_watch_;
  asio::any_completion_handler<WaitSignature> handler_;
};

// The race's operation: void(WaitOutcome). The receiver and the socket must
// outlive it; a receive cancelled by the race leaves its payload for the next.
struct StartRace {
  ForwardReceiver* receiver;
  asio::ip::tcp::socket* client;
  std::chrono::steady_clock::time_point deadline;
  PollCutoff* cutoff;

  template <class Handler>
  void operator()(Handler handler) const {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    std::make_shared<Race>(std::move(executor), *receiver, client, cutoff, std::move(handler))->start(deadline);
  }
};

}  // namespace

asio::awaitable<PullWaitResult> pull_stateless_forward_payload(ForwardReceiver& receiver,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::string_view vault_id, PullWatch watch) {
  asio::ip::tcp::socket* client = watch.client;
  bool watching = client != nullptr;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return PullWaitResult{};
    // Awaited directly (no coroutine of its own): a waiting pull holds one frame less.
    WaitOutcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), WaitSignature>(
        StartRace{&receiver, watching ? client : nullptr, deadline, watch.cutoff}, asio::use_awaitable);
    if (outcome.kind == WaitOutcome::Kind::Deadline || outcome.kind == WaitOutcome::Kind::Cutoff) {
      co_return PullWaitResult{};
    }
    if (outcome.kind == WaitOutcome::Kind::ClientReadable) {
      if (http::peer_has_closed(*client)) co_return PullWaitResult{.end = PullWaitResult::End::ClientGone};
      // A pipelined request: the client is still there; stop watching.
      char probe;
      if (::recv(client->native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) watching = false;
      continue;
    }
    if (outcome.ec) co_return PullWaitResult{};
    if (auto* lagged = std::get_if<ForwardLagged>(&outcome.result)) {
      log_lag(vault_id, lagged->skipped);
      continue;
    }
    auto* payload = std::get_if<ForwardedPayload>(&outcome.result);
    if (!payload) co_return PullWaitResult{};  // closed

    std::vector<ForwardedPayload> taken{std::move(*payload)};
    for (;;) {
      auto more = receiver.try_receive();
      if (auto* next = std::get_if<ForwardedPayload>(&more)) {
        taken.push_back(std::move(*next));
      } else if (auto* lag = std::get_if<ForwardLagged>(&more)) {
        log_lag(vault_id, lag->skipped);
      } else {
        break;  // empty or closed
      }
    }
    co_return PullWaitResult{.end = PullWaitResult::End::Taken, .payloads = std::move(taken)};
  }
}

http::Response stateless_answer(const std::vector<ForwardedPayload>& delivered, const PullFilter& filter,
                                const std::string& vault_id, std::uint64_t wait_ms, http::MemoryBudget* budget) {
  const PullReplyView reply = stateless_reply(delivered, filter.since, filter.checkpoints_only);
  // The records are the payloads' (charged, if at all, to their pushes): the
  // lease is for the body alone.
  std::optional<http::ResponseText> body;
  if (delivered.size() == 1 && !filter.checkpoints_only && reply.ops.size() == delivered.front()->ops.size()) {
    // The whole payload: the same body as every other pull of it gets.
    auto shared = delivered.front().whole_answer().get_or_build([&]() -> std::shared_ptr<const http::SharedText> {
      AnswerLease lease(budget);
      const std::size_t bound = json_size_bound(reply);
      if (!lease.reserve_body(0, bound)) return nullptr;
      return lease.into_shared_body(to_json(reply, bound));
    });
    if (shared) body.emplace(std::move(shared));
  } else {
    AnswerLease lease(budget);
    const std::size_t bound = json_size_bound(reply);
    if (lease.reserve_body(0, bound)) body = lease.into_body(to_json(reply, bound));
  }
  if (!body) return http::busy_response();
  std::size_t snapshots = 0, approvals = 0, audits = 0;  // as delivered, before a checkpoints-only filter
  for (const auto& payload : delivered) {
    snapshots += payload->snapshots.size();
    approvals += payload->approvals.size();
    audits += payload->audits.size();
  }
  log_info("pull_ops vault={} stateless realtime delivery ops={} checkpoints={} snapshots={} approvals={} audits={} "
           "wait_ms={}",
           vault_id, reply.ops.size(), reply.checkpoints.size(), snapshots, approvals, audits, wait_ms);
  return http::json_response(http::bhttp::status::ok, std::move(*body));
}

}  // namespace tarnwick::relay
