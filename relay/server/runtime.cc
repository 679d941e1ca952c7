#include "relay/server/runtime.h"

#include <algorithm>
#include <thread>

namespace tarnwick::relay {

Runtime::Runtime(unsigned threads) {
  const unsigned n = std::max(1u, threads);
  for (unsigned i = 0; i < n; ++i) {
    // A concurrency hint of 1: posts made on the context's own thread go to
    // that thread's queue without waking anyone.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    idle_guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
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
    workers.emplace_back([context = contexts_[i].get()] { context->run(); });
  contexts_[0]->run();
  for (auto& t : workers) t.join();
}

void Runtime::stop() {
  for (auto& context : contexts_) context->stop();
}

}  // namespace tarnwick::relay
