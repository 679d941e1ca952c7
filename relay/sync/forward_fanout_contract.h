// What every forward fan-out engine must do for the pulls of one instance,
// as a parameterised GoogleTest suite: an engine's test file includes this
// header and instantiates ForwardFanoutContract with a factory, e.g.
//   INSTANTIATE_TEST_SUITE_P(Local, ForwardFanoutContract,
//                            ::testing::Values(FanoutFactory{"local", make_local_fanout}));
// The factory gets an executor of a running pool of 4 threads, on which the
// suite awaits every call; what the engine needs besides (a Redis client) it
// keeps alive with the fan-out it returns. Each test takes vaults of its
// own (contract_test_support.h). What only a cluster shows stays beside the
// engine that has one.
#pragma once

#include "relay/base/contract_test_support.h"
#include "relay/sync/forward_fanout.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace tarnwick::relay::testing {

struct FanoutFactory {
  std::string name;
  std::function<std::shared_ptr<ForwardFanout>(boost::asio::any_io_executor)> make;
};

inline void PrintTo(const FanoutFactory& f, std::ostream* os) { *os << f.name; }

// Payload n: one op of `payload_bytes` bytes valued n.
inline StatelessForwardPayload numbered(std::uint64_t n, std::size_t payload_bytes = 1) {
  StatelessForwardPayload p;
  p.ops.push_back({"device", n, Bytes(payload_bytes, static_cast<std::uint8_t>(n))});
  return p;
}

// A payload with records of every kind and edge values.
inline StatelessForwardPayload every_kind() {
  StatelessForwardPayload p;
  p.ops = {{"d1", 2, {2}}, {"d1", 1, {0, 255}}, {"d2", 0, {}}};
  p.checkpoints = {{"d1", 0, {3}, 2}};
  p.snapshots = {{"d\xc3\xa9", UINT64_MAX, {4}}};
  p.approvals = {{"request", 5, {5}}};
  p.audits = {{"audit", 6, {6}}};
  return p;
}

class ForwardFanoutContract : public ::testing::TestWithParam<FanoutFactory> {
 protected:
  void SetUp() override {
    fanout_ = GetParam().make(pool_.executor());
    ASSERT_NE(fanout_, nullptr);
  }
  void TearDown() override {
    fanout_.reset();
    pool_.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> call) {
    return pool_.run(std::move(call));
  }

  static http::Uuid fresh_vault() { return random_vault(); }

  std::size_t publish(const http::Uuid& vault, StatelessForwardPayload payload) {
    auto reached = run(fanout_->publish(vault, std::move(payload)));
    EXPECT_TRUE(reached) << (reached ? "" : reached.error().text);
    return reached ? *reached : 0;
  }

  ForwardReceiver subscribe(const http::Uuid& vault) {
    Subscribed s = run(subscribe_on(fanout_, vault));
    if (!s.receiver) throw std::runtime_error("subscribe failed: " + s.error);
    return std::move(*s.receiver);
  }

  // The next payload within `limit`; none when the wait ran out.
  std::optional<StatelessForwardPayload> receive(ForwardReceiver& receiver,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return run(receive_within(receiver, limit));
  }

  ContractPool pool_;
  std::shared_ptr<ForwardFanout> fanout_;

 private:
  // subscribe()'s result in a form a future can hold (default-constructible).
  struct Subscribed {
    std::optional<ForwardReceiver> receiver;
    std::string error;
  };
  static boost::asio::awaitable<Subscribed> subscribe_on(std::shared_ptr<ForwardFanout> fanout, http::Uuid vault) {
    auto receiver = co_await fanout->subscribe(vault);
    if (!receiver) co_return Subscribed{std::nullopt, receiver.error().text};
    co_return Subscribed{std::move(*receiver), {}};
  }

  static boost::asio::awaitable<std::optional<StatelessForwardPayload>> receive_within(
      ForwardReceiver& receiver, std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto outcome = co_await (receiver.async_receive(use_tuple) || timer.async_wait(use_tuple));
    if (outcome.index() != 0) co_return std::nullopt;
    auto [ec, result] = std::get<0>(std::move(outcome));
    if (ec) co_return std::nullopt;
    if (auto* payload = std::get_if<ForwardedPayload>(&result)) co_return **payload;
    co_return std::nullopt;
  }
};

TEST_P(ForwardFanoutContract, NobodyWaitingReachesNobodyAndALaterPullSeesNothing) {
  const http::Uuid vault = fresh_vault();
  EXPECT_EQ(publish(vault, numbered(1)), 0u);
  ForwardReceiver later = subscribe(vault);
  EXPECT_FALSE(receive(later, std::chrono::milliseconds(200)));
}

TEST_P(ForwardFanoutContract, AWaitingPullGetsEachPayloadWholeAndInOrder) {
  const http::Uuid vault = fresh_vault();
  ForwardReceiver receiver = subscribe(vault);
  EXPECT_EQ(publish(vault, every_kind()), 1u);
  EXPECT_EQ(publish(vault, numbered(2)), 1u);
  EXPECT_EQ(receive(receiver), every_kind());
  EXPECT_EQ(receive(receiver), numbered(2));
}

TEST_P(ForwardFanoutContract, EveryPullOfTheVaultGetsItAndNoOtherVaultDoes) {
  const http::Uuid vault = fresh_vault();
  ForwardReceiver first = subscribe(vault);
  ForwardReceiver second = subscribe(vault);
  ForwardReceiver elsewhere = subscribe(fresh_vault());
  EXPECT_EQ(publish(vault, numbered(7)), 2u);
  EXPECT_EQ(receive(first), numbered(7));
  EXPECT_EQ(receive(second), numbered(7));
  EXPECT_FALSE(receive(elsewhere, std::chrono::milliseconds(200)));
}

TEST_P(ForwardFanoutContract, ADroppedReceiverIsNoLongerReached) {
  const http::Uuid vault = fresh_vault();
  ForwardReceiver kept = subscribe(vault);
  {
    ForwardReceiver dropped = subscribe(vault);
    EXPECT_EQ(publish(vault, numbered(1)), 2u);
  }
  EXPECT_EQ(publish(vault, numbered(2)), 1u);
  EXPECT_EQ(receive(kept), numbered(1));
  EXPECT_EQ(receive(kept), numbered(2));
}

}  // namespace tarnwick::relay::testing
