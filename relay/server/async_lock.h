// The server-wide lock: an asynchronous mutual-exclusion lock that serves
// waiters strictly in arrival order and never blocks a worker thread. A waiter
// whose operation is cancelled (its request went away) leaves the queue
// without ever holding the lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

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

  explicit AsyncLock(boost::asio::any_io_executor executor);

  // Waits for the lock (throws operation_aborted if cancelled while waiting).
  boost::asio::awaitable<Guard> lock();

 private:
  void release();

  // A channel with room for one token: holding the lock is having put the
  // token in; pending senders queue in arrival order.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace tarnwick::relay
