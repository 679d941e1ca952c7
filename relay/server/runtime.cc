#include "relay/server/runtime.h"

#include "core/platform/task_failure.h"
#include "relay/base/logging.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace tarnwick::relay {
namespace {

// Asio lets run() be entered again after a handler's exception came out of
// it, without a restart(); it returns for good once the context is stopped.
void run_until_stopped(boost::asio::io_context& context, std::size_t index) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      log_error("io thread {}: a handler failed: {}", index, core::exception_text(std::current_exception()));
    }
  }
}

}  // namespace

Runtime::Runtime(unsigned threads) {
  const unsigned n = std::max(1u, threads);
  for (unsigned i = 0; i < n; ++i) {
    // A concurrency hint of 1: posts made on the context's own thread go to
    // that thread's queue without waking anyone.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    idle_guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    // A timer's service brings up the context's reactor, which stays for
    // the context's life.
    boost::asio::steady_timer bring_up_reactor(*contexts_.back());
  }
}

boost::asio::any_io_executor Runtime::executor(unsigned i) const {
  return contexts_[i % contexts_.size()]->get_executor();
}

boost::asio::any_io_executor Runtime::next_executor() {
  return executor(next_.fetch_add(1, std::memory_order_relaxed));
}

void Runtime::run() {
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < contexts_.size(); ++i)
    workers.emplace_back([context = contexts_[i].get(), i] { run_until_stopped(*context, i); });
  run_until_stopped(*contexts_[0], 0);
  for (auto& t : workers) t.join();
}

void Runtime::stop() {
  for (auto& context : contexts_) context->stop();
}

}  // namespace tarnwick::relay
