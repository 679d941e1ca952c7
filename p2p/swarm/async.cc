#include "p2p/swarm/async.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>

#include <memory>
#include <optional>

namespace tarnwick::p2p {

namespace {
// Explicitly move-only: any_completion_handler's converting constructor
// would otherwise make a wrapper of one look copyable.
struct Resume {
  asio::any_completion_handler<void(bool)> handler;
  bool notified;
  Resume(asio::any_completion_handler<void(bool)> h, bool n) : handler(std::move(h)), notified(n) {}
  Resume(Resume&&) = default;
  Resume(const Resume&) = delete;
  void operator()() { std::move(handler)(notified); }
};
}  // namespace

// A sleeper, linked into its Signal's list for as long as it waits. It owns
// itself until the wait ends; a deadline timer's handler and the sleeper's
// cancellation slot hold references of their own, so whichever comes last
// frees it.
struct Signal::Waiter {
  // Constructed from the handler: move assignment of any_completion_handler
  // is broken in this Boost (it wraps itself without end).
  explicit Waiter(asio::any_completion_handler<void(bool)> h) : handler(std::move(h)) {}

  Signal* signal = nullptr;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  asio::any_completion_handler<void(bool)> handler;
  asio::any_io_executor handler_executor;
  asio::cancellation_slot slot;
  std::optional<asio::steady_timer> timer;
  std::shared_ptr<Waiter> self;
  bool done = false;

  void link(Signal* s) {
    signal = s;
    next = s->waiters_;
    if (next) next->prev = this;
    s->waiters_ = this;
  }

  void unlink() {
    if (!signal) return;
    if (prev) {
      prev->next = next;
    } else {
      signal->waiters_ = next;
    }
    if (next) next->prev = prev;
    signal = nullptr;
    prev = next = nullptr;
  }

  // Ends the wait once. The sleeper resumes through its own executor as a
  // continuation of the current handler, so the runtime runs it on this
  // thread next rather than waking another thread for it.
  void finish(bool notified, bool from_slot = false) {
    if (done) return;
    done = true;
    unlink();
    // A slot must not be cleared from inside its own handler.
    if (!from_slot && slot.is_connected()) slot.clear();
    if (timer) timer->cancel();
    asio::defer(handler_executor, Resume{std::move(handler), notified});
    self.reset();  // may destroy *this; nothing may follow
  }
};

Signal::~Signal() {
  while (waiters_) waiters_->finish(true);
}

void Signal::notify() {
  while (waiters_) waiters_->finish(true);
}

asio::awaitable<bool> Signal::wait(SteadyTime deadline) {
  if (deadline != NO_DEADLINE && deadline <= SteadyClock::now()) co_return false;
  auto initiate = [this, deadline](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto handler_executor = asio::get_associated_executor(handler, executor_);
    auto w = std::make_shared<Waiter>(std::move(handler));
    w->self = w;
    w->slot = slot;
    w->handler_executor = std::move(handler_executor);
    w->link(this);
    if (w->slot.is_connected()) {
      w->slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
        if (auto waiter = weak.lock()) waiter->finish(false, true);
      });
    }
    if (deadline != NO_DEADLINE) {
      w->timer.emplace(executor_, deadline);
      w->timer->async_wait([w](boost::system::error_code) { w->finish(false); });
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiate, asio::use_awaitable);
}

asio::awaitable<void> sleep_for(SteadyClock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

}  // namespace tarnwick::p2p
