/*
 * Exercises the forward channels and the per-vault hub through their public handles, mostly with
 * payloads that carry a sequence number, so a test can tell from the numbers what was taken, what
 * was skipped and in which order. The synchronous tests drain receivers with try_receive. The
 * asynchronous ones bind a recording handler to an io_context they drive by hand, so a completion
 * shows up only once the test polls or runs the context. Others race a receive against a timer in
 * a coroutine, or count payloads on several threads. A context that has run out of work needs
 * restart() before it runs again.
 */
#include "relay/sync/forward_hub.h"

#include "http/use_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http::use_tuple;

StatelessForwardPayload numbered(std::uint64_t n) {
  StatelessForwardPayload p;
  // The number travels whole in the op's seq, which the checks read back; the data byte keeps only
  // its low eight bits, so 300 gives 44.
  p.ops.push_back({"d", n, {static_cast<std::uint8_t>(n & 0xFF)}});
  return p;
}

std::uint64_t number_of(const ForwardTryReceiveResult& r) {
  const auto* p = std::get_if<ForwardedPayload>(&r);
  if (p == nullptr || (*p)->ops.size() != 1) {
    // ADD_FAILURE rather than ASSERT, since gtest's fatal assertions need a function returning
    // void. The UINT64_MAX returned next matches no number the tests send, so the caller's
    // comparison fails too.
    ADD_FAILURE() << "expected a numbered payload, got alternative " << r.index();
    return UINT64_MAX;
  }
  return (*p)->ops[0].seq;
}

http::Uuid vault(std::uint8_t tag) {
  http::Uuid id;
  id.bytes.fill(tag);
  return id;
}

// A completion handler that records what it got.
struct Outcome {
  // Unset until the handler runs, which keeps "still waiting" apart from "completed without
  // error": EXPECT_FALSE(out.ec) tests the first, EXPECT_FALSE(*out.ec) the second.
  std::optional<boost::system::error_code> ec;
  // Starts as an empty payload, the variant's first alternative, so it means something only once
  // ec is set.
  ForwardReceiveResult result;
};
// The handler holds a reference, so the Outcome must still exist whenever the context runs the
// completion.
auto recorder(Outcome& out) {
  return [&out](boost::system::error_code ec, ForwardReceiveResult r) {
    out.ec = ec;
    out.result = std::move(r);
  };
}

TEST(ForwardChannel, EveryReceiverSharesOnePayload) {
  auto tx = ForwardSender::create_channel();
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  StatelessForwardPayload payload = numbered(1);
  payload.checkpoints.push_back({"c", 2, {1, 2, 3}, 4});
  payload.audits.push_back({"a", 5, {}});
  EXPECT_EQ(tx.send(payload), 2u);
  auto got_a = a.try_receive();
  auto got_b = b.try_receive();
  EXPECT_EQ(got_a, ForwardTryReceiveResult(payload));
  ASSERT_EQ(got_b, ForwardTryReceiveResult(payload));
  // Compares addresses: the content checks above would also pass if each receiver had its own
  // copy.
  EXPECT_EQ(&*std::get<ForwardedPayload>(got_a), &*std::get<ForwardedPayload>(got_b));  // held once
  EXPECT_EQ(a.try_receive(), ForwardTryReceiveResult(ForwardEmpty{}));
}

TEST(ForwardChannel, ReceiversOfAPayloadShareTheAnswerBuiltFromIt) {
  auto sender = ForwardSender::create_channel();
  auto a = sender.subscribe();
  auto b = sender.subscribe();
  sender.send(numbered(1));
  const auto first = std::get<ForwardedPayload>(a.try_receive());
  const auto second = std::get<ForwardedPayload>(b.try_receive());
  int builds = 0;
  auto build = [&] {
    ++builds;
    return std::make_shared<const http::SharedText>(http::SharedText{.text = "answer"});
  };
  // `held` is the only lasting owner of the answer, because WholeAnswer keeps just a weak_ptr. The
  // next call goes through the other receiver's payload and still finds it.
  auto held = first.whole_answer().get_or_build(build);
  EXPECT_EQ(second.whole_answer().get_or_build(build), held);  // built once while held
  EXPECT_EQ(builds, 1);
  // Drops the last owner, so the weak_ptr expires and the next call has to build again, taking the
  // count to 2.
  held.reset();
  EXPECT_NE(second.whole_answer().get_or_build(build), nullptr);  // let go: built again
  EXPECT_EQ(builds, 2);
  // A build that refuses leaves it to the next caller.
  ForwardedPayload other(numbered(2));
  // A null result leaves nothing to find again, so the call after this one runs its own build
  // instead of returning the earlier refusal.
  EXPECT_EQ(other.whole_answer().get_or_build([] { return std::shared_ptr<const http::SharedText>(); }), nullptr);
  EXPECT_NE(other.whole_answer().get_or_build(build), nullptr);
}

TEST(ForwardChannel, SendWithoutReceiversIsDropped) {
  auto tx = ForwardSender::create_channel();
  EXPECT_EQ(tx.send(numbered(1)), 0u);
  // Subscribing after the send starts past payload 1: the receiver finds the channel empty, and 2
  // is the first number it sees.
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_receive(), ForwardTryReceiveResult(ForwardEmpty{}));
  EXPECT_EQ(tx.send(numbered(2)), 1u);
  EXPECT_EQ(number_of(late.try_receive()), 2u);
}

TEST(ForwardChannel, LaggingReceiverLearnsHowManyItMissed) {
  const struct {
    std::uint64_t sends;
    std::uint64_t skipped;
  } cases[] = {{64, 0}, {65, 1}, {70, 6}, {200, 136}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sends);
    auto tx = ForwardSender::create_channel();
    auto rx = tx.subscribe();
    for (std::uint64_t i = 0; i < c.sends; ++i) ASSERT_EQ(tx.send(numbered(i)), 1u);
    // The lag report takes a receive of its own and carries no payload. With 70 sends it says 6,
    // and the loop below then reads 6 to 69.
    if (c.skipped > 0) EXPECT_EQ(rx.try_receive(), ForwardTryReceiveResult(ForwardLagged{c.skipped}));
    // Then the oldest retained, in order, and nothing more.
    for (std::uint64_t i = c.skipped; i < c.sends; ++i) ASSERT_EQ(number_of(rx.try_receive()), i);
    EXPECT_EQ(rx.try_receive(), ForwardTryReceiveResult(ForwardEmpty{}));
  }
}

TEST(ForwardChannel, ReceiversLagIndependently) {
  auto tx = ForwardSender::create_channel();
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (std::uint64_t i = 0; i < 70; ++i) {
    tx.send(numbered(i));
    // Taking each payload right after its send keeps `fast` at most one behind, while `slow` takes
    // nothing and loses the first 6 of 70.
    ASSERT_EQ(number_of(fast.try_receive()), i);
  }
  EXPECT_EQ(slow.try_receive(), ForwardTryReceiveResult(ForwardLagged{6}));
  EXPECT_EQ(number_of(slow.try_receive()), 6u);
}

TEST(ForwardChannel, ClosesWhenLastSenderGoesAfterDraining) {
  // Optionals let the test drop each sender handle at a chosen point; the channel closes only when
  // the second one goes.
  auto tx = std::make_optional(ForwardSender::create_channel());
  auto copy = std::make_optional(*tx);
  auto rx = tx->subscribe();
  tx->send(numbered(1));
  tx.reset();
  EXPECT_EQ(number_of(rx.try_receive()), 1u);
  EXPECT_EQ(rx.try_receive(), ForwardTryReceiveResult(ForwardEmpty{}));  // a copy still sends
  copy.reset();
  EXPECT_EQ(rx.try_receive(), ForwardTryReceiveResult(ForwardClosed{}));
}

TEST(ForwardChannel, DroppedReceiverUnsubscribes) {
  auto tx = ForwardSender::create_channel();
  auto keep = tx.subscribe();
  {
    auto gone = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    // Counted for two receivers, yet `gone` leaves without taking it; `keep` must still get both
    // payloads in order.
    tx.send(numbered(1));  // never taken by `gone`
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(tx.send(numbered(2)), 1u);
  EXPECT_EQ(number_of(keep.try_receive()), 1u);
  EXPECT_EQ(number_of(keep.try_receive()), 2u);
}

TEST(ForwardChannel, AnAttachedInterestGoesRightAfterItsReceiver) {
  auto tx = ForwardSender::create_channel();
  // Observes when the interest is let go, and whether the receiver was
  // still subscribed at that moment.
  struct Interest {
    Interest(ForwardSender* tx, std::vector<std::size_t>* released) : tx(tx), receivers_when_released(released) {}
    // Reads the receiver count at the moment of release, so the recorded number shows whether the
    // unsubscribe came first. It uses raw pointers, so the sender and the vector must outlive the
    // interest.
    ~Interest() { receivers_when_released->push_back(tx->receiver_count()); }
    ForwardSender* tx;
    std::vector<std::size_t>* receivers_when_released;
  };
  std::vector<std::size_t> released;
  {
    auto dropped = tx.subscribe();
    dropped.attach(std::make_shared<Interest>(&tx, &released));
    auto moved = std::move(dropped);  // the interest moves with the subscription
    EXPECT_TRUE(released.empty());
  }
  // One entry only: the moved-from receiver lets go of nothing. The 0 shows the subscription had
  // already ended when the interest went.
  EXPECT_EQ(released, (std::vector<std::size_t>{0}));
  auto replaced = tx.subscribe();
  replaced.attach(std::make_shared<Interest>(&tx, &released));
  replaced = tx.subscribe();  // the old subscription and its interest go; the new one stays
  // The new subscription exists before the assignment drops the old one, so the count goes from 2
  // to 1 and then the interest is released. Releasing it before unsubscribing would have recorded
  // 2.
  EXPECT_EQ(released, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(ForwardChannel, AsyncReceiveWakesOnSend) {
  asio::io_context io;
  auto tx = ForwardSender::create_channel();
  auto rx = tx.subscribe();
  Outcome out;
  rx.async_receive(asio::bind_executor(io, recorder(out)));
  // Runs whatever is ready without blocking. With no outstanding work poll() would stop the
  // context, and the run_for below, having no restart() before it, would return at once; the test
  // thus also relies on a waiting receive counting as work.
  io.poll();
  EXPECT_FALSE(out.ec);  // still waiting
  tx.send(numbered(7));
  io.run_for(5s);
  ASSERT_TRUE(out.ec);
  EXPECT_FALSE(*out.ec);
  EXPECT_EQ(out.result, ForwardReceiveResult(numbered(7)));
}

TEST(ForwardChannel, AsyncReceiveReportsLagThenPayloads) {
  asio::io_context io;
  auto tx = ForwardSender::create_channel();
  auto rx = tx.subscribe();
  for (std::uint64_t i = 0; i < 70; ++i) tx.send(numbered(i));
  Outcome first, second;
  rx.async_receive(asio::bind_executor(io, recorder(first)));
  io.run_for(5s);
  // The first run ended because the context ran out of work, which leaves it stopped; without
  // restart() the second receive would never complete.
  io.restart();
  rx.async_receive(asio::bind_executor(io, recorder(second)));
  io.run_for(5s);
  EXPECT_EQ(first.result, ForwardReceiveResult(ForwardLagged{6}));
  EXPECT_EQ(second.result, ForwardReceiveResult(numbered(6)));
}

// The two ways a waiting receive is cancelled: through its cancellation slot,
// or by cancel_receive() (here from another thread, as a racing wait does).
struct Canceller {
  const char* how;
  bool through_slot;
};
constexpr Canceller CANCELLERS[] = {{"slot", true}, {"cancel_receive", false}};

void cancel_with(const Canceller& c, asio::cancellation_signal& signal, ForwardReceiver& rx) {
  if (c.through_slot) {
    // Emitted on the test's thread while nothing runs the context, so it cannot overlap with the
    // handler.
    signal.emit(asio::cancellation_type::terminal);
  } else {
    // Joined at once, so the cancel has been issued before the test goes on, though from a
    // different thread than the one that started the receive.
    std::thread([&rx] { rx.cancel_receive(); }).join();
  }
}

TEST(ForwardChannel, CancelReleasesTheWaiterAndKeepsLaterPayloads) {
  for (const auto& c : CANCELLERS) {
    SCOPED_TRACE(c.how);
    asio::io_context io;
    auto tx = ForwardSender::create_channel();
    auto rx = tx.subscribe();
    asio::cancellation_signal cancel;
    Outcome out;
    // The outer slot binding still exposes the inner one's executor, so the completion runs on
    // `io` in both cases.
    rx.async_receive(asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(io, recorder(out))));
    io.poll();
    cancel_with(c, cancel, rx);
    io.run_for(5s);
    ASSERT_TRUE(out.ec);
    EXPECT_EQ(*out.ec, asio::error::operation_aborted);
    // The receiver is still subscribed and can wait again.
    tx.send(numbered(3));
    EXPECT_EQ(number_of(rx.try_receive()), 3u);
  }
}

TEST(ForwardChannel, CancelAfterWakeLeavesThePayloadBuffered) {
  for (const auto& c : CANCELLERS) {
    SCOPED_TRACE(c.how);
    asio::io_context io;  // not running: the woken receive cannot finish yet
    auto tx = ForwardSender::create_channel();
    auto rx = tx.subscribe();
    asio::cancellation_signal cancel;
    Outcome out;
    rx.async_receive(asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(io, recorder(out))));
    tx.send(numbered(5));
    // The send has already woken the receive, but its completion is only queued. The cancel must
    // still win: the handler gets operation_aborted and payload 5 stays for try_receive.
    cancel_with(c, cancel, rx);
    io.run_for(5s);
    ASSERT_TRUE(out.ec);
    EXPECT_EQ(*out.ec, asio::error::operation_aborted);
    EXPECT_EQ(number_of(rx.try_receive()), 5u);
  }
}

TEST(ForwardChannel, ReceiverDroppedWhileWaiting) {
  asio::io_context io;
  auto tx = ForwardSender::create_channel();
  auto rx = std::make_optional(tx.subscribe());
  Outcome out;
  rx->async_receive(asio::bind_executor(io, recorder(out)));
  io.poll();
  // Destroys the receiver while its handler is still pending; the handler must complete with an
  // error rather than be lost.
  rx.reset();
  io.run_for(5s);
  ASSERT_TRUE(out.ec);
  EXPECT_EQ(*out.ec, asio::error::operation_aborted);
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(numbered(1)), 0u);
}

TEST(ForwardChannel, SecondConcurrentReceiveIsRefused) {
  asio::io_context io;
  auto tx = ForwardSender::create_channel();
  auto rx = tx.subscribe();
  Outcome first, second;
  rx.async_receive(asio::bind_executor(io, recorder(first)));
  rx.async_receive(asio::bind_executor(io, recorder(second)));
  io.poll();
  ASSERT_TRUE(second.ec);
  EXPECT_EQ(*second.ec, asio::error::in_progress);
  // The refusal must not disturb the first receive, which goes on waiting and takes the payload
  // sent next.
  EXPECT_FALSE(first.ec);
  tx.send(numbered(1));
  io.run_for(5s);
  EXPECT_EQ(first.result, ForwardReceiveResult(numbered(1)));
}

TEST(ForwardChannel, ClosingWakesAWaitingReceive) {
  asio::io_context io;
  auto tx = std::make_optional(ForwardSender::create_channel());
  auto rx = tx->subscribe();
  Outcome out;
  rx.async_receive(asio::bind_executor(io, recorder(out)));
  io.poll();
  tx.reset();
  io.run_for(5s);
  ASSERT_TRUE(out.ec);
  // Closing is reported as a result, not as an error: ec is clear and the variant holds
  // ForwardClosed.
  EXPECT_FALSE(*out.ec);
  EXPECT_EQ(out.result, ForwardReceiveResult(ForwardClosed{}));
}

// The long-poll shape: the receive raced against a timer with `||`.
asio::awaitable<std::optional<ForwardReceiveResult>> receive_within(ForwardReceiver& rx,
                                                                    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Errors come back inside the tuple instead of being thrown, so whichever side finishes first
  // wins, even with an error. `||` then cancels the other side and waits for it to end, so no
  // receive is left pending on `rx` afterwards.
  auto first = co_await (rx.async_receive(use_tuple) || timer.async_wait(use_tuple));
  // Index 0 is the receive, 1 the timer.
  if (first.index() != 0) co_return std::nullopt;
  auto [ec, result] = std::get<0>(std::move(first));
  if (ec) co_return std::nullopt;
  co_return std::move(result);
}

TEST(ForwardChannel, RacedAgainstATimerInACoroutine) {
  asio::io_context io;
  auto tx = ForwardSender::create_channel();
  auto rx = tx.subscribe();
  auto timed_out = asio::co_spawn(io, receive_within(rx, 20ms), asio::use_future);
  io.run_for(5s);
  // Checked before get(), which would block forever if the coroutine had not finished.
  ASSERT_EQ(timed_out.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(timed_out.get().has_value());

  // The timer's win left the receiver usable and nothing taken.
  io.restart();
  // The 10 s limit exceeds the 5 s run below, so the future can be ready only through the receive,
  // not through the timer.
  auto delivered = asio::co_spawn(io, receive_within(rx, 10s), asio::use_future);
  asio::post(io, [&] { tx.send(numbered(9)); });
  io.run_for(5s);
  ASSERT_EQ(delivered.wait_for(0s), std::future_status::ready);
  auto got = delivered.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ForwardReceiveResult(numbered(9)));
}

TEST(ForwardHub, OneChannelPerVaultCreatedOnFirstUse) {
  StatelessForwardHub hub;
  EXPECT_EQ(hub.vault_count(), 0u);
  auto rx = hub.sender_for_vault(vault(1)).subscribe();
  // The temporary handle used to subscribe is gone by now; the hub's own handle kept the channel,
  // so this lookup reaches the same receiver.
  EXPECT_EQ(hub.sender_for_vault(vault(1)).send(numbered(1)), 1u);  // another handle, same channel
  EXPECT_EQ(number_of(rx.try_receive()), 1u);
  EXPECT_EQ(hub.sender_for_vault(vault(2)).send(numbered(2)), 0u);  // creates vault 2, reaches no one
  EXPECT_EQ(hub.vault_count(), 2u);
  // The hub keeps each channel open after the handles are gone.
  EXPECT_EQ(rx.try_receive(), ForwardTryReceiveResult(ForwardEmpty{}));
}

TEST(ForwardHub, AnotherVaultIsNotWoken) {
  asio::io_context io;
  StatelessForwardHub hub;
  auto rx = hub.sender_for_vault(vault(1)).subscribe();
  Outcome out;
  rx.async_receive(asio::bind_executor(io, recorder(out)));
  EXPECT_EQ(hub.sender_for_vault(vault(2)).send(numbered(2)), 0u);
  io.poll();
  EXPECT_FALSE(out.ec);
  hub.sender_for_vault(vault(1)).send(numbered(1));
  io.run_for(5s);
  EXPECT_EQ(out.result, ForwardReceiveResult(numbered(1)));
}

// Receivers in coroutines on a multi-threaded context while another thread
// sends: every receiver accounts for every payload, taken or skipped.
asio::awaitable<std::uint64_t> count_until(ForwardReceiver rx, std::uint64_t total) {
  // `seen` counts payloads taken or skipped, and `expected_next` is the seq due next. After
  // Lagged{6} at the start both are 6, so the next payload must be number 6. UINT64_MAX stands for
  // an error, a gap or a close, and can't be mistaken for the total.
  std::uint64_t seen = 0;
  std::uint64_t expected_next = 0;
  while (seen < total) {
    auto [ec, result] = co_await rx.async_receive(use_tuple);
    if (ec) co_return UINT64_MAX;
    if (auto* lag = std::get_if<ForwardLagged>(&result)) {
      seen += lag->skipped;
      expected_next += lag->skipped;
    } else if (auto* p = std::get_if<ForwardedPayload>(&result)) {
      if ((*p)->ops.at(0).seq != expected_next) co_return UINT64_MAX;  // out of order
      ++seen;
      ++expected_next;
    } else {
      co_return UINT64_MAX;
    }
  }
  co_return seen;
}

TEST(ForwardHub, ConcurrentSendersAndReceivers) {
  constexpr std::uint64_t total = 2000;
  asio::io_context io(4);
  StatelessForwardHub hub;
  std::vector<std::future<std::uint64_t>> results;
  for (int i = 0; i < 4; ++i) {
    // The subscription is made here, on the test's thread, before the first send, so no receiver
    // can miss payload 0. The strand keeps each coroutine's steps from running at the same time on
    // two threads.
    results.push_back(asio::co_spawn(asio::make_strand(io),
                                     count_until(hub.sender_for_vault(vault(1)).subscribe(), total), asio::use_future));
  }
  std::vector<std::thread> threads;
  // Started after the coroutines are spawned, so the context has work; run_for on an idle context
  // would return at once.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run_for(30s); });
  for (std::uint64_t i = 0; i < total; ++i) {
    // 4 holds for each send, since a coroutine drops its receiver only after accounting for all
    // 2000 payloads, the last one included.
    ASSERT_EQ(hub.sender_for_vault(vault(1)).send(numbered(i)), 4u);
    if (i % 50 == 0) std::this_thread::yield();
  }
  // Blocks until that coroutine has finished, so stop() below cannot cut off a receiver that is
  // still counting.
  for (auto& r : results) EXPECT_EQ(r.get(), total);
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tarnwick::relay
