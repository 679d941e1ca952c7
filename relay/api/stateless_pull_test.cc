// The wait of a stateless pull: merging what is queued, skipping over lag,
// the deadline.
#include "relay/api/sync_routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;

// One op from device d1 and one audit named after the same number, so a test can follow a payload
// through either list: payload_of(3) gives op seq 3 and audit a3. The op's content is cut to one
// byte, so tests compare seqs, not contents.
StatelessForwardPayload payload_of(std::uint64_t seq) {
  StatelessForwardPayload p;
  p.ops.push_back(RelayOp{"d1", seq, {static_cast<std::uint8_t>(seq)}});
  p.audits.push_back(RelayAudit{"a" + std::to_string(seq), seq, {}});
  return p;
}

// The payloads taken, their lists appended in order; nothing when none came.
std::optional<StatelessForwardPayload> run_pull(ForwardReceiver& receiver, std::chrono::milliseconds wait) {
  asio::io_context io;
  std::optional<StatelessForwardPayload> result;
  // The receiver is passed by reference, which holds because io.run() below finishes the pull
  // before this function returns.
  asio::co_spawn(io, pull_stateless_forward_payload(receiver, std::chrono::steady_clock::now() + wait, "v"),
                 [&](std::exception_ptr e, PullWaitResult waited) {
                   // A throw from a completion handler leaves through io.run(), so a failed pull
                   // fails the calling test.
                   if (e) std::rethrow_exception(e);
                   // Taken must come with at least one payload, and any other end with none.
                   EXPECT_EQ(waited.end == PullWaitResult::End::Taken, !waited.payloads.empty());
                   if (waited.payloads.empty()) return;
                   result.emplace();
                   for (const auto& p : waited.payloads) {
                     result->ops.insert(result->ops.end(), p->ops.begin(), p->ops.end());
                     result->audits.insert(result->audits.end(), p->audits.begin(), p->audits.end());
                   }
                 });
  // Returns once no work is left. A received payload cancels the race's timer, so a pull given
  // five seconds does not take that long when something is already queued.
  io.run();
  return result;
}

std::vector<std::uint64_t> op_seqs(const StatelessForwardPayload& p) {
  std::vector<std::uint64_t> seqs;
  for (const auto& op : p.ops) seqs.push_back(op.seq);
  return seqs;
}

TEST(StatelessPull, MergesEverythingQueuedInArrivalOrder) {
  auto sender = ForwardSender::create_channel();
  auto receiver = sender.subscribe();
  // With three payloads queued before the pull starts, the first ends the wait and the other two
  // come from the try_receive loop that follows it.
  sender.send(payload_of(1));
  sender.send(payload_of(2));
  sender.send(payload_of(3));
  auto merged = run_pull(receiver, std::chrono::seconds(5));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(op_seqs(*merged), (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_EQ(merged->audits.size(), 3u);
  EXPECT_EQ(merged->audits[0].audit_id, "a1");
  EXPECT_EQ(merged->audits[2].audit_id, "a3");
}

TEST(StatelessPull, LagSkipsToTheOldestPayloadStillHeld) {
  auto sender = ForwardSender::create_channel();
  auto receiver = sender.subscribe();
  // One more than the channel holds: seqs 0 to FORWARD_CHANNEL_CAPACITY. The pull first receives
  // the lag notice, logs it and waits again, then takes what is left.
  for (std::uint64_t i = 0; i < FORWARD_CHANNEL_CAPACITY + 1; ++i) sender.send(payload_of(i));
  auto merged = run_pull(receiver, std::chrono::seconds(5));
  ASSERT_TRUE(merged.has_value());
  auto seqs = op_seqs(*merged);
  ASSERT_EQ(seqs.size(), FORWARD_CHANNEL_CAPACITY);
  EXPECT_EQ(seqs.front(), 1u);  // payload 0 was overwritten
  EXPECT_EQ(seqs.back(), FORWARD_CHANNEL_CAPACITY);
}

TEST(StatelessPull, NothingArrivesBeforeTheDeadline) {
  auto sender = ForwardSender::create_channel();
  auto receiver = sender.subscribe();
  EXPECT_FALSE(run_pull(receiver, std::chrono::milliseconds(20)).has_value());
  // A payload sent after the wait ended stays for the next receive.
  sender.send(payload_of(9));
  // The same receiver again: the receive cancelled at the first deadline must leave it usable.
  auto next = run_pull(receiver, std::chrono::seconds(5));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(op_seqs(*next), (std::vector<std::uint64_t>{9}));
}

}  // namespace
}  // namespace tarnwick::relay
