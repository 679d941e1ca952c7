#include "p2p/circuit_relay/bridge.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tarnwick::p2p {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t CHUNK = 16 * 1024;

struct Budget {
  std::uint64_t relayed = 0;
  std::uint64_t max;
  bool exhausted = false;
};

asio::awaitable<bool> copy(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to, std::shared_ptr<Budget> budget) {
  Bytes chunk;
  while (true) {
    chunk.clear();
    const auto r = co_await from->read_some(chunk, CHUNK);
    if (r == Stream::ReadResult::Eof) {
      to->close_write();
      to->connection().ask_for_ack();
      co_return true;
    }
    if (r != Stream::ReadResult::Data) break;
    bool last = false;
    if (budget->max > 0 && budget->relayed + chunk.size() > budget->max) {
      chunk.resize(static_cast<std::size_t>(budget->max - budget->relayed));
      last = true;
      budget->exhausted = true;
    }
    budget->relayed += chunk.size();
    if (!chunk.empty()) {
      const bool written = co_await to->write_all(chunk);
      if (!written) break;
      // The next piece must not wait for the destination's delayed ACK.
      to->connection().ask_for_ack();
    }
    if (last) break;
  }
  // One leg failed or the budget ran out: take both down, which also wakes
  // the copy running the other way.
  from->reset();
  to->reset();
  co_return false;
}

}  // namespace

asio::awaitable<BridgeResult> bridge_streams(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b,
                                             std::chrono::seconds max_duration, std::uint64_t max_bytes) {
  auto budget = std::make_shared<Budget>();
  budget->max = max_bytes;
  asio::steady_timer limit(co_await asio::this_coro::executor, max_duration);
  // A copy that fails resets both legs itself; only the time limit is left.
  auto result = co_await ((copy(a, b, budget) && copy(b, a, budget)) || limit.async_wait(use_tuple));
  if (result.index() == 1) {
    a->reset();
    b->reset();
    co_return BridgeResult{CircuitEnd::DurationLimit, budget->relayed};
  }
  const auto [a_to_b, b_to_a] = std::get<0>(result);
  const CircuitEnd end = budget->exhausted  ? CircuitEnd::DataLimit
                         : a_to_b && b_to_a ? CircuitEnd::Closed
                                            : CircuitEnd::Reset;
  co_return BridgeResult{end, budget->relayed};
}

}  // namespace tarnwick::p2p
