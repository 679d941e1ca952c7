// The lease of a pull's answer: each step asks for no less than what the
// step then holds, and a refusal holds nothing.
#include "relay/sync/answer_lease.h"

#include "core/platform/memory_test_util.h"
#include "relay/store/envelope_format.h"
#include "relay/sync/records_writer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <string>

namespace tarnwick::relay {
namespace {

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

// The shape a store measures for `reply`: every record as stored, sealed.
AnswerShape stored_shape(const PullOpsResponse& reply) {
  AnswerShape shape;
  auto add = [&](const auto& list, auto id) {
    for (const auto& r : list) shape.add((r.*id).size(), r.payload.size() + envelope::OVERHEAD);
  };
  add(reply.ops, &RelayOp::device_id);
  add(reply.checkpoints, &RelayCheckpoint::device_id);
  add(reply.snapshots, &RelaySnapshot::device_id);
  add(reply.approvals, &RelayApproval::request_id);
  add(reply.audits, &RelayAudit::audit_id);
  return shape;
}

TEST(AnswerLeaseSize, EachStepCoversWhatItHolds) {
  const std::string long_id(100, '"');  // escaped: six characters each at worst
  const struct {
    const char* why;
    PullOpsResponse reply;  // without a version vector: step 2 sizes that
  } cases[] = {
      {"nothing", {}},
      {"one byte of three digits", {.ops = {{"d", 1, filled(1, 255)}}}},
      {"large payloads of three digits",
       {.ops = {{"d", 1, filled(500000, 255)}, {"d", 2, filled(500000, 255)}},
        .checkpoints = {{"d", 1, filled(300000, 200), 18446744073709551615ull}}}},
      {"large payloads of one digit", {.snapshots = {{"d", 1, filled(1000000, 7)}}}},
      {"many empty records with long ids",
       {.ops = std::vector<RelayOp>(1000, RelayOp{long_id, 18446744073709551615ull, {}}),
        .approvals = std::vector<RelayApproval>(500, RelayApproval{long_id, 1, {}}),
        .audits = std::vector<RelayAudit>(5000, RelayAudit{long_id, 1, filled(1, 100)})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Step 2's bound covers the body, which is built in it.
    const std::size_t bound = json_size_bound(c.reply);
    const std::string body = to_json(c.reply, bound);
    EXPECT_EQ(body, to_json(c.reply));
    EXPECT_GE(bound, body.capacity());
    // Step 1, from the stored lengths, covers the records once opened and
    // step 2: it never has to grow.
    EXPECT_GE(records_lease_bytes(stored_shape(c.reply)), held_bytes(c.reply) + bound);
  }
}

TEST(AnswerLeaseSize, RecordsStepTakesTheLargerOfTheReadBuffersAndTheBody) {
  AnswerShape shape;
  shape.add(1, 1000000);
  const std::uint64_t body = json_size_bound(1, 1, 1000000);
  EXPECT_GE(body, 4u * 1000000);  // four characters a byte at most
  const std::uint64_t records = records_lease_bytes(shape) - body;
  EXPECT_GE(records, 1000000u + 1);
  shape.read_buffer_bytes = body - 1;
  EXPECT_EQ(records_lease_bytes(shape), records + body);
  shape.read_buffer_bytes = 2 * body;
  EXPECT_EQ(records_lease_bytes(shape), records + 2 * body);
}

TEST(AnswerLease, StepsHoldWhatTheyAskAndTheBodyKeepsItsOwn) {
  http::MemoryBudget budget(10'000'000);
  AnswerShape shape;
  shape.add(1, 1'000'000);
  {
    AnswerLease lease(&budget);
    ASSERT_TRUE(lease.reserve_records(shape));
    EXPECT_EQ(budget.in_use(), records_lease_bytes(shape));
    ASSERT_LT(records_lease_bytes(shape), 7'000'000u);
    ASSERT_TRUE(lease.reserve_body(1'000'000, 6'000'000));  // grows
    EXPECT_EQ(budget.in_use(), 7'000'000u);
    ASSERT_TRUE(lease.reserve_body(0, 3'000'000));  // shrinks
    EXPECT_EQ(budget.in_use(), 3'000'000u);
    http::ResponseText body = lease.into_body(std::string(2'000'000, 'x'));
    EXPECT_EQ(budget.in_use(), 2'000'000u);
    EXPECT_EQ(body.unleased_bytes(), 0u);  // the server charges nothing more for it
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(AnswerLease, RefusedStepHoldsNothing) {
  http::MemoryBudget budget(3'000'000);
  AnswerLease lease(&budget);
  ASSERT_TRUE(lease.reserve_body(0, 2'000'000));
  EXPECT_FALSE(lease.reserve_body(1'000'000, 3'000'000));
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.refusals(), 1u);
}

TEST(AnswerLease, SharedBodyIsChargedOnceForAllItsResponses) {
  http::MemoryBudget budget(10'000'000);
  AnswerLease lease(&budget);
  ASSERT_TRUE(lease.reserve_body(0, 3'000'000));
  auto shared = lease.into_shared_body(std::string(2'000'000, 'x'));
  {
    std::vector<http::ResponseText> bodies(100, http::ResponseText(shared));
    shared.reset();
    EXPECT_EQ(budget.in_use(), 2'000'000u);
    EXPECT_EQ(bodies.back().unleased_bytes(), 0u);
    EXPECT_EQ(bodies.back().size(), 2'000'000u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(AnswerLease, WithoutABudgetNothingIsCountedOrRefused) {
  AnswerLease lease(nullptr);
  EXPECT_TRUE(lease.reserve_body(0, ~0ull));
  const http::ResponseText body = lease.into_body("text");
  EXPECT_EQ(body, "text");
}

TEST(AnswerLease, ALargeAnswerBuiltAgainReusesTheBudgetsBufferWithoutAMemorySystemCall) {
  // A fresh block for each answer of a pull load is a mapping the kernel
  // zeroes page by page and unmaps after: 4 MB a pull of 1000 × 1 KiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator maps memory for new blocks while it quarantines freed ones";
#endif
  http::MemoryBudget budget(1 << 30);
  PullOpsResponse reply;
  for (std::uint64_t seq = 1; seq <= 1000; ++seq) reply.ops.push_back({"device", seq, filled(1024, 255)});
  const std::string expected = to_json(reply);
  auto answer = [&] {
    AnswerLease lease(&budget);
    if (!lease.reserve_records(stored_shape(reply))) return 1;
    auto buffer = lease.reserve_body_buffer(held_bytes(reply), json_size_bound(reply));
    if (!buffer) return 2;
    to_json(reply, *buffer);
    const http::ResponseText body = lease.into_body(std::move(*buffer));
    if (body != expected || body.unleased_bytes() != 0) return 3;
    return 0;
  };
  ASSERT_EQ(answer(), 0);  // the first maps its buffer
  EXPECT_EQ(budget.in_use(), budget.idle_text_bytes());
  const int status = core::testing::wait_status_without_memory_system_calls([&] {
    for (int i = 0; i < 3; ++i) {
      if (const int failed = answer()) return failed;
    }
    return 0;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == core::testing::NO_FILTER_HERE) GTEST_SKIP() << "no seccomp here";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (SIGSYS: a forbidden call)";
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The filter does catch an answer built in a string of its own.
  const int fresh = core::testing::wait_status_without_memory_system_calls(
      [&] { return to_json(reply, json_size_bound(reply)) == expected ? 0 : 1; });
  ASSERT_TRUE(WIFSIGNALED(fresh));
  EXPECT_EQ(WTERMSIG(fresh), SIGSYS);
}

}  // namespace
}  // namespace tarnwick::relay
