#include "p2p/swarm/async.h"

namespace tarnwick::p2p {

// A sleeper, linked into its Signal's list for as long as it waits.
struct Signal::Waiter {
  Waiter(Signal* s, SteadyTime deadline) : signal(s), timer(s->executor_, deadline) {
    next = signal->waiters_;
    if (next) next->prev = this;
    signal->waiters_ = this;
  }
  ~Waiter() { unlink(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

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

  Signal* signal;
  asio::steady_timer timer;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool notified = false;
};

Signal::~Signal() {
  while (waiters_) {
    Waiter* w = waiters_;
    w->notified = true;
    w->timer.cancel();
    w->unlink();
  }
}

void Signal::notify() {
  // The flag, not the timer's error code, tells the sleeper why it woke: a
  // timer that expired just before the cancel still counts as notified.
  for (Waiter* w = waiters_; w; w = w->next) {
    w->notified = true;
    w->timer.cancel();
  }
}

asio::awaitable<bool> Signal::wait(SteadyTime deadline) {
  if (deadline != NO_DEADLINE && deadline <= SteadyClock::now()) co_return false;
  Waiter waiter(this, deadline);
  co_await waiter.timer.async_wait(use_tuple);
  co_return waiter.notified;
}

asio::awaitable<void> sleep_for(SteadyClock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

}  // namespace tarnwick::p2p
