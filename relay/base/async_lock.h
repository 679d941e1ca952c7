// The server-wide lock: an asynchronous mutual-exclusion lock that serves
// waiters strictly in arrival order and never blocks a worker thread. A waiter
// whose operation is cancelled (its request went away) leaves the queue
// without ever holding the lock.
//
// Taking a free lock completes at once, without a trip through the
// scheduler; a waiter is resumed on its own executor when the lock passes
// to it. Thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace tarnwick::relay {

class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    // Releases early; the destructor then does nothing.
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->release();
    }

   private:
    AsyncLock* lock_;
  };

  // `executor` runs the completions of waiters whose handlers have none of their own.
  explicit AsyncLock(boost::asio::any_io_executor executor);
  ~AsyncLock();

  // Waits for the lock (throws operation_aborted if cancelled while waiting).
  boost::asio::awaitable<Guard> lock();

 private:
  struct Waiter;
  void release();
  void enqueue(std::shared_ptr<Waiter> waiter);
  void cancel(const std::shared_ptr<Waiter>& waiter);
  // Resumes `waiter` on its executor, never inline.
  static void complete(std::shared_ptr<Waiter> waiter, boost::system::error_code ec);

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // oldest first
};

}  // namespace tarnwick::relay
