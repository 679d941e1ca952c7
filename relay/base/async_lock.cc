#include "relay/base/async_lock.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarnwick::relay {

namespace asio = boost::asio;

struct AsyncLock::Waiter {
  asio::any_completion_handler<void(boost::system::error_code)> handler;
  asio::any_io_executor executor;  // tracks work: the context keeps running while it waits
  bool queued = true;
};

AsyncLock::AsyncLock(asio::any_io_executor executor) : executor_(std::move(executor)) {}

AsyncLock::~AsyncLock() = default;

namespace {

constexpr int SPIN_ATTEMPTS = 64;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  // Most holders keep the lock for a few instructions (the health check
  // copies two fields), and a queued hand-over costs a wake-up of the
  // waiter's thread; so a taker first retries briefly. It only ever takes a
  // free lock that nobody is queued for, so arrival order still holds.
  for (int attempt = 0; attempt < SPIN_ATTEMPTS; ++attempt) {
    {
      std::lock_guard lock(mutex_);
      if (!held_ && waiters_.empty()) {
        held_ = true;
        co_return Guard(this);
      }
      if (!waiters_.empty()) break;  // others wait already: queue behind them
    }
    spin_pause();
  }
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this](auto handler) {
        auto executor = asio::prefer(asio::get_associated_executor(handler, executor_),
                                     asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>(Waiter{std::move(handler), std::move(executor)});
        if (slot.is_connected()) {
          slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type_t type) {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) == asio::cancellation_type::none) {
              return;
            }
            if (auto w = weak.lock()) cancel(w);
          });
        }
        enqueue(std::move(waiter));
      },
      token);
  if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  co_return Guard(this);
}

void AsyncLock::enqueue(std::shared_ptr<Waiter> waiter) {
  {
    std::lock_guard lock(mutex_);
    if (held_ || !waiters_.empty()) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    held_ = true;  // freed meanwhile
    waiter->queued = false;
  }
  complete(std::move(waiter), {});
}

void AsyncLock::cancel(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!waiter->queued) return;  // it holds the lock already, or is on its way to
    waiter->queued = false;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
  }
  complete(waiter, asio::error::operation_aborted);
}

void AsyncLock::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the oldest waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->queued = false;
  }
  complete(std::move(next), {});
}

void AsyncLock::complete(std::shared_ptr<Waiter> waiter, boost::system::error_code ec) {
  auto executor = waiter->executor;
  asio::post(executor, [waiter = std::move(waiter), ec]() mutable {
    auto handler = std::move(waiter->handler);
    auto work = std::move(waiter->executor);  // released after the handler has run
    std::move(handler)(ec);
  });
}

}  // namespace tarnwick::relay
