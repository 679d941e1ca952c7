// The server's runtime: one io_context per worker thread, each run by its own
// thread alone. A task stays on the context it was started on, so its
// handlers run one after another on one thread and never wait for another
// thread to wake up for them (a multi-threaded io_context hands a strand's
// next handler to whichever thread is idle, which costs a wake-up each
// time). Parallelism comes from spreading connections over the contexts.
//
// Every context's reactor (its epoll, eventfd and timerfd descriptors) is
// made by the constructor, before anything is accepted: a context that first
// needs one when descriptors have run out would throw from run() instead of
// refusing one connection.
//
// A handler's exception that escapes run() is logged at ERROR ("io thread
// N: a handler failed: ...") and the thread runs its context on: one broken
// task never takes a thread, nor the process, with it.
//
// Threads: next_executor() and stop() may be called from any thread; run()
// from one thread, once. Contexts live as long as the Runtime; objects bound
// to them must be destroyed first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace tarnwick::relay {

class Runtime {
 public:
  // At least one context. Throws std::system_error when a reactor cannot be
  // made (out of descriptors already).
  explicit Runtime(unsigned threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  // Context i (taken modulo size()).
  boost::asio::any_io_executor executor(unsigned i) const;
  // The contexts in turn: where a new connection goes.
  boost::asio::any_io_executor next_executor();

  // Runs every context, one thread each (this thread runs the first), until
  // stop(); returns once all threads have returned.
  void run();
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  // Keeps a context running while it has nothing to do yet.
  std::vector<WorkGuard> idle_guards_;
  std::atomic<unsigned> next_{0};
};

}  // namespace tarnwick::relay
