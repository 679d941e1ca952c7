// Pushes in store-and-forward mode through the real binary: what is counted,
// duplicates, approval upserts, the per-vault quota, sequence numbers that
// the store cannot keep, and the framework's refusals on the sync routes.
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The bodies below are compared whole with EXPECT_EQ, so a change of wording, spacing or key order
// in the relay's answer fails the tests.
const std::string MISSING_HEADER = R"({"error":"missing required protocol header x-tarnwick-protocol=3"})";
const std::string TOO_LARGE = R"({"error":"vault buffer limit exceeded"})";
const std::string UNAUTHORIZED = R"({"error":"missing or invalid auth token"})";
// The first value that does not fit a signed 64-bit integer; MAX_I64 is one less and the largest
// that does. Read as signed, TWO_POW_63 becomes the most negative value and MAX_U64 becomes -1.
constexpr std::uint64_t TWO_POW_63 = 9223372036854775808ull;
constexpr std::uint64_t MAX_I64 = 9223372036854775807ull;
constexpr std::uint64_t MAX_U64 = 18446744073709551615ull;

// Doubled braces are fmt's escape for literal ones, so accepted(3) gives {"accepted":3}.
std::string accepted(std::uint64_t n) { return fmt::format(R"({{"accepted":{}}})", n); }

// Pads n to twelve hex digits, which keeps the result in the 36-character UUID form:
// vault_id(1001) ends in 0000000003e9. Different numbers give different vaults.
std::string vault_id(unsigned n) { return fmt::format("3c2b1a09-8f7e-4d6c-a5b4-{:012x}", n); }

// One store-and-forward relay for the suite; every test takes fresh vaults.
class StorePush : public ::testing::Test {
 protected:
  // Started by the suite's first test, not in SetUpTestSuite: a relay that
  // fails to start there would make every test a skip, not a failure.
  void SetUp() override {
    // Later tests find the pointer set and reuse the process. If the constructor throws, the
    // pointer stays null and the next test tries to start the relay again.
    if (!relay_) relay_ = std::make_unique<RelayProcess>(RelayProcess::Options{.args = {"--p2p-port", "0"}});
  }
  // Destroys the relay when the suite ends instead of leaving it to static destruction at program
  // exit.
  static void TearDownTestSuite() { relay_.reset(); }

  // Needs relay_ to be set, so call it from a test body, after SetUp. ASSERT_EQ cannot be used in
  // a function that returns a value; a failed registration is therefore recorded and the test goes
  // on with the client.
  static VaultClient fresh_vault() {
    VaultClient client{relay_->port(), vault_id(++next_vault_), "device token"};
    EXPECT_EQ(client.register_vault().status, 200);
    return client;
  }

  static std::unique_ptr<RelayProcess> relay_;
  // Never reset, because the shared relay keeps what earlier tests stored: a reused number would
  // hand a test a vault that is not empty. The increment comes first, so the first id is
  // vault_id(1).
  static std::atomic<unsigned> next_vault_;
};
std::unique_ptr<RelayProcess> StorePush::relay_;
std::atomic<unsigned> StorePush::next_vault_{0};

// The steps share one vault and build on each other, so each expected count depends on the rows
// above it; reordering or removing a row changes later counts.
TEST_F(StorePush, OnlyNewlyStoredOperationsAreCounted) {
  VaultClient client = fresh_vault();
  // An operation is identified by device and sequence number, not by payload. In the second step
  // d1/1 and d1/2 are already held and only d1/3 is new, hence 1. In the fourth step d3/1 occurs
  // twice in one batch: the first is stored and the second is a duplicate of it, hence 1 again.
  const struct {
    const char* name;
    Batch batch;
    std::uint64_t accepted;
  } steps[] = {
      {"three new", {.ops = {op_json("d1", 1, "[1]"), op_json("d1", 2, "[2]"), op_json("d2", 1, "[3]")}}, 3},
      {"two held (other payloads), one new",
       {.ops = {op_json("d1", 1, "[9]"), op_json("d1", 2, "[9]"), op_json("d1", 3, "[4]")}},
       1},
      {"the same batch again", {.ops = {op_json("d1", 1, "[9]"), op_json("d1", 2, "[9]"), op_json("d1", 3, "[4]")}}, 0},
      {"a repeat inside one batch", {.ops = {op_json("d3", 1, "[6]"), op_json("d3", 1, "[7]")}}, 1},
      {"other kinds are never counted",
       {.checkpoints = {checkpoint_json("d1", 1, "[1]")},
        .snapshots = {snapshot_json("d1", 1, "[1]")},
        .approvals = {approval_json("r", 1, "[1]")},
        .audits = {audit_json("a", 1, "[1]")}},
       0},
      {"empty", {}, 0},
      {"operations beside other kinds",
       {.ops = {op_json("d2", 2, "[5]")}, .checkpoints = {checkpoint_json("d2", 2, "[1]")}},
       1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    HttpReply r = client.push(step.batch);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, accepted(step.accepted));
  }
  // A held operation keeps the payload it was first stored with.
  PullReply pulled = client.pull_records();
  // Operations are expected by device and then by sequence number, not in order of arrival: d1/3
  // was pushed after d2/1 but comes before it. The payloads 9 and 7 of the repeats must not show
  // up.
  EXPECT_THAT(pulled.ops, ElementsAre(rec("d1", 1, {1}), rec("d1", 2, {2}), rec("d1", 3, {4}), rec("d2", 1, {3}),
                                      rec("d2", 2, {5}), rec("d3", 1, {6})));
  // One checkpoint came from the step with the other kinds and one from the last step. Neither
  // showed in the accepted counts, so this is where their storage is checked.
  EXPECT_EQ(pulled.checkpoints.size(), 2u);
  // The shared relay's output also holds lines of other tests; the vault id narrows the search to
  // this one. Only one step pushes no operations and one record of each other kind, so exactly one
  // line must match.
  EXPECT_EQ(lines_with(relay_->stdout_text(),
                       "push_ops vault=" + client.vault + " ops=0 checkpoints=1 snapshots=1 approvals=1 audits=1")
                .size(),
            1u);
}

// An approval is identified by its request id, and a push replaces the held one only if its time
// is strictly greater.
TEST_F(StorePush, ApprovalsKeepTheNewestState) {
  VaultClient client = fresh_vault();
  // Each expected list is the vault's full approval state after that step, so it carries over what
  // earlier steps stored. In the last step r4 arrives with times 1, 2 and 1: the second replaces
  // the first, the third is older than what is now held, and payload 9 at time 2 remains.
  const struct {
    const char* name;
    std::vector<std::string> approvals;
    std::vector<Record> expected;  // after the push, newest first
  } steps[] = {
      {"first state", {approval_json("r1", 5, "[1]")}, {rec("r1", 5, {1})}},
      {"equal time is ignored", {approval_json("r1", 5, "[2]")}, {rec("r1", 5, {1})}},
      {"newer replaces", {approval_json("r1", 6, "[3,3]")}, {rec("r1", 6, {3, 3})}},
      {"older is ignored", {approval_json("r1", 4, "[4]")}, {rec("r1", 6, {3, 3})}},
      {"ties come by request id",
       {approval_json("r2", 6, "[5]"), approval_json("r0", 6, "[6]"), approval_json("r3", 9, "[7]")},
       {rec("r3", 9, {7}), rec("r0", 6, {6}), rec("r1", 6, {3, 3}), rec("r2", 6, {5})}},
      {"newer within one batch",
       {approval_json("r4", 1, "[8]"), approval_json("r4", 2, "[9]"), approval_json("r4", 1, "[10]")},
       {rec("r3", 9, {7}), rec("r0", 6, {6}), rec("r1", 6, {3, 3}), rec("r2", 6, {5}), rec("r4", 2, {9})}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    HttpReply r = client.push(Batch{.approvals = step.approvals});
    // Approvals do not count as accepted even when they are stored, so the reply cannot tell a
    // replacement from an ignored push. The pull below does.
    EXPECT_EQ(r.body, accepted(0));
    EXPECT_EQ(client.pull_records().approvals, step.expected);
  }
}

// The unstorable number stands behind valid records in each batch. A relay that wrote records as
// it checked them would leave the earlier ones behind, and the pull at the end would show them.
TEST_F(StorePush, SequenceNumbersAboveTheSignedRangeAreRefusedAndNothingIsWritten) {
  // The index in the message is the zero-based position within its own array: the third checkpoint
  // is reported as checkpoints[2], whatever the batch holds in ops. The value is printed as the
  // unsigned number that was sent, not as a negative one.
  const struct {
    const char* name;
    Batch batch;
    std::string error;
  } cases[] = {
      {"op seq 2^63",
       {.ops = {op_json("d", 1, "[1]"), op_json("d", TWO_POW_63, "[2]")}},
       "invalid `seq` in ops[1]: 9223372036854775808 is greater than the largest allowed value 9223372036854775807"},
      {"op seq 2^64-1",
       {.ops = {op_json("d", 1, "[1]"), op_json("d", MAX_U64, "[2]")}},
       "invalid `seq` in ops[1]: 18446744073709551615 is greater than the largest allowed value 9223372036854775807"},
      {"checkpoint device_seq 2^63",
       {.ops = {op_json("d", 1, "[1]")},
        .checkpoints = {checkpoint_json("d", 1, "[1]", 1), checkpoint_json("d", 2, "[1]", 2),
                        checkpoint_json("d", 3, "[1]", TWO_POW_63)},
        .snapshots = {snapshot_json("d", 1, "[1]")},
        .audits = {audit_json("a", 1, "[1]")}},
       "invalid `device_seq` in checkpoints[2]: 9223372036854775808 is greater than the largest allowed value "
       "9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vault for each case, so that an empty pull can only mean that this case's batch left
    // nothing.
    VaultClient client = fresh_vault();
    // The token is checked first.
    EXPECT_EQ((VaultClient{client.port, client.vault, "wrong"}.push(c.batch).status), 401);
    HttpReply r = client.push(c.batch);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})");
    // The raw body is compared rather than single record lists, so a leftover of whatever kind
    // makes it differ.
    HttpReply pulled = client.pull();
    EXPECT_EQ(pulled.status, 200);  // the vault is not broken
    EXPECT_EQ(pulled.body, EMPTY_PULL);
  }
}

// Sequence numbers stop at MAX_I64, but times may use the whole unsigned range. They pass through
// signed storage and must come back as the same unsigned number.
TEST_F(StorePush, LargestSignedSequenceAndUnsignedTimesComeBackBitForBit) {
  VaultClient client = fresh_vault();
  HttpReply r = client.push(Batch{
      .ops = {op_json("d", MAX_I64, "[1]")},
      .checkpoints = {checkpoint_json("d", 5, "[2]"), checkpoint_json("d", MAX_U64, "[3]", MAX_I64),
                      checkpoint_json("e", TWO_POW_63, "[4]")},
      .snapshots = {snapshot_json("d", MAX_U64, "[5]")},
      .approvals = {approval_json("r", TWO_POW_63, "[6]")},
      .audits = {audit_json("a", MAX_U64, "[7]")},
  });
  EXPECT_EQ(r.body, accepted(1));
  // Checkpoints are expected by device first and by signed time within a device. So d at 2^64-1,
  // read as -1, comes before d at 5, while e comes last although its time reads as the lowest of
  // the three.
  PullReply pulled = client.pull_records();
  EXPECT_THAT(pulled.ops, ElementsAre(rec("d", MAX_I64, {1})));
  // "e" has a checkpoint only, without device_seq.
  EXPECT_EQ(pulled.version_vector, (std::map<std::string, std::uint64_t>{{"d", MAX_I64}, {"e", 0}}));
  // Times are ordered as the store's signed integers: 2^64-1 reads as -1.
  EXPECT_THAT(pulled.checkpoints,
              ElementsAre(rec("d", MAX_U64, {3}, MAX_I64), rec("d", 5, {2}), rec("e", TWO_POW_63, {4})));
  EXPECT_THAT(pulled.snapshots, ElementsAre(rec("d", MAX_U64, {5})));
  EXPECT_THAT(pulled.approvals, ElementsAre(rec("r", TWO_POW_63, {6})));
  EXPECT_THAT(pulled.audits, ElementsAre(rec("a", MAX_U64, {7})));
}

// Uses its own relay because the limit is a start option. Only payload bytes count towards the
// 100: ids, times and sequence numbers are free, or the step that reaches the limit exactly would
// be refused.
TEST(StoreQuota, EqualToTheLimitPassesOneByteMoreIsRefused) {
  RelayProcess relay({.args = {"--p2p-port", "0", "--max-buffer", "100"}});
  VaultClient a{relay.port(), vault_id(1001), "tok"};
  ASSERT_EQ(a.register_vault().status, 200);
  // The steps run on one vault and add up. After 60 held bytes, 41 more make 101 and are refused
  // whole; 40 more make exactly 100 and pass. From then on a batch passes only if it adds no
  // bytes, such as an empty one or an operation with an empty payload. The string payload of ten
  // characters counts as ten, without its quotes.
  const struct {
    const char* name;
    Batch batch;
    int status;
    std::string body;
  } steps[] = {
      {"60 bytes in two kinds",
       {.ops = {op_json("d", 1, bytes_json(30))}, .checkpoints = {checkpoint_json("d", 1, bytes_json(30))}},
       200,
       accepted(1)},
      {"41 bytes in three kinds",
       {.snapshots = {snapshot_json("d", 9, bytes_json(20, 9))},
        .approvals = {approval_json("r9", 9, bytes_json(11, 9))},
        .audits = {audit_json("a9", 9, bytes_json(10, 9))}},
       413,
       TOO_LARGE},
      {"unstorable seq is reported before the quota",
       {.ops = {op_json("d", TWO_POW_63, bytes_json(200))}},
       400,
       R"({"error":"invalid `seq` in ops[0]: 9223372036854775808 is greater than the largest allowed value 9223372036854775807"})"},
      {"40 bytes in four kinds reach the limit",
       {.ops = {op_json("d", 2, bytes_json(10))},
        .snapshots = {snapshot_json("d", 1, bytes_json(10))},
        .approvals = {approval_json("r", 1, bytes_json(10))},
        .audits = {audit_json("a", 1, "\"0123456789\"")}},
       200,
       accepted(1)},
      {"nothing more at the limit", {}, 200, accepted(0)},
      {"an empty payload at the limit", {.ops = {op_json("d", 3, "[]")}}, 200, accepted(1)},
      {"one byte more", {.audits = {audit_json("a2", 2, "[1]")}}, 413, TOO_LARGE},
      {"one byte more as a string", {.ops = {op_json("d", 4, "\"x\"")}}, 413, TOO_LARGE},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    HttpReply r = a.push(step.batch);
    EXPECT_EQ(r.status, step.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, step.body);
  }
  // The refused pushes left nothing behind.
  PullReply pulled = a.pull_records();
  // Operation 3 has no payload bytes but is still a stored record. The refused records used other
  // ids or sequence numbers, so one that slipped in would appear here as an extra entry.
  EXPECT_THAT(pulled.ops, ElementsAre(rec("d", 1, filled(30)), rec("d", 2, filled(10)), rec("d", 3, {})));
  EXPECT_THAT(pulled.snapshots, ElementsAre(rec("d", 1, filled(10))));
  EXPECT_THAT(pulled.approvals, ElementsAre(rec("r", 1, filled(10))));
  EXPECT_THAT(pulled.audits, ElementsAre(rec("a", 1, {48, 49, 50, 51, 52, 53, 54, 55, 56, 57})));

  // Another vault has its own limit; a repeated batch counts in full although
  // it would store nothing.
  VaultClient b{relay.port(), vault_id(1002), "tok"};
  ASSERT_EQ(b.register_vault().status, 200);
  const Batch sixty{.ops = {op_json("d", 1, bytes_json(60))}};
  EXPECT_EQ(b.push(sixty).body, accepted(1));
  // The check adds the batch to what is held before duplicates are dropped: 60 + 60 = 120 is over
  // 100. The same operation pushed again near the limit thus gets 413, not a count of 0.
  HttpReply repeated = b.push(sixty);
  EXPECT_EQ(repeated.status, 413);
  EXPECT_EQ(repeated.body, TOO_LARGE);
  // 60 + 40 = 100 fits exactly, which also shows that the refused repeat added nothing to the held
  // bytes.
  EXPECT_EQ(b.push(Batch{.ops = {op_json("d", 2, bytes_json(40))}}).body, accepted(1));

  // A replaced approval stops counting; its successor counts instead.
  VaultClient d{relay.port(), vault_id(1004), "tok"};
  ASSERT_EQ(d.register_vault().status, 200);
  EXPECT_EQ(d.push(Batch{.approvals = {approval_json("r", 1, bytes_json(60))}}).body, accepted(0));
  // While this push is checked the old approval still counts, 60 + 30 = 90; once it is stored only
  // the new 30 bytes remain. The next two pushes find that total to the byte: 71 is one too many
  // and 70 fits. Had the old 60 still counted, 70 would be refused too.
  EXPECT_EQ(d.push(Batch{.approvals = {approval_json("r", 2, bytes_json(30))}}).body, accepted(0));  // 60 + 30
  EXPECT_EQ(d.push(Batch{.ops = {op_json("d", 1, bytes_json(71))}}).body, TOO_LARGE);                // 30 + 71
  EXPECT_EQ(d.push(Batch{.ops = {op_json("d", 1, bytes_json(70))}}).body, accepted(1));              // 30 + 70
  EXPECT_THAT(d.pull_records().approvals, ElementsAre(rec("r", 2, filled(30))));

  // A batch above the limit on its own is refused on an empty vault.
  VaultClient c{relay.port(), vault_id(1003), "tok"};
  ASSERT_EQ(c.register_vault().status, 200);
  EXPECT_EQ(c.push(Batch{.ops = {op_json("d", 1, bytes_json(101))}}).body, TOO_LARGE);
  EXPECT_EQ(c.pull().body, EMPTY_PULL);
}

// Concurrent pushes to one vault are decided in arrival order as if they ran
// one after another, even when they share one commit: exactly as many fit as
// the quota holds, to the byte, and the rest are refused.
TEST(StoreQuota, SimultaneousPushesCannotShareTheLastBytes) {
  // `fit` is how many payloads go into the buffer: 100 / 60 leaves room for one, and 1000 / 100
  // for ten with no byte to spare. The second case also catches a check that refuses a push which
  // exactly fills the buffer.
  struct Case {
    int max_buffer;
    int pushers;
    std::size_t payload;
    int fit;
  };
  for (const Case c : {Case{100, 8, 60, 1}, Case{1000, 32, 100, 10}}) {
    SCOPED_TRACE(fmt::format("{} pushes of {} bytes into {}", c.pushers, c.payload, c.max_buffer));
    RelayProcess relay({.args = {"--p2p-port", "0", "--max-buffer", std::to_string(c.max_buffer)}});
    VaultClient client{relay.port(), vault_id(2001), "tok"};
    ASSERT_EQ(client.register_vault().status, 200);
    // Declared before `replies` on purpose. The futures of std::async wait for their threads when
    // destroyed, and locals are destroyed in reverse order, so the threads end before the flag and
    // the client they refer to go away, even if an ASSERT leaves the loop early.
    std::atomic<bool> go{false};
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < c.pushers; ++i) {
      // `i` is copied because the loop changes it while threads are starting; the rest is captured
      // by reference.
      replies.push_back(std::async(std::launch::async, [&, i] {
        // Each pusher takes its own sequence number, so no push is a duplicate of another and each
        // accepted one must count 1. The batch is built before the wait, so that after the start
        // signal only the push itself remains.
        const Batch batch{.ops = {op_json("d", static_cast<std::uint64_t>(i + 1), bytes_json(c.payload))}};
        while (!go.load()) std::this_thread::yield();
        return client.push(batch);
      }));
    }
    // Must come before the first wait: until it is set the threads spin and no reply can become
    // ready. Nothing between the first launch and this line may return early, or the futures would
    // wait for threads that never finish.
    go = true;
    int stored = 0;
    for (auto& reply : replies) {
      // Bounds the wait for a reply, since get() alone would block without limit if the relay
      // never answered.
      ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      HttpReply r = reply.get();
      if (r.status == 200) {
        EXPECT_EQ(r.body, accepted(1));
        ++stored;
      } else {
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, TOO_LARGE);
      }
    }
    EXPECT_EQ(stored, c.fit);
    // Counting the 200 replies shows only what the relay promised; the pull checks that the store
    // holds the same number.
    EXPECT_EQ(client.pull_records().ops.size(), static_cast<std::size_t>(c.fit));
  }
}

// ---- The framework's refusals through the sync routes.

struct BodyCase {
  const char* name;
  // Without a value the request is sent with no content-type header at all, which is not the same
  // as an empty one.
  std::optional<std::string> content_type;
  std::string body;
  int status;
  std::string text;  // the whole body, or with a trailing '*' its start and then a part of it
  // Used only when `text` ends in '*'. Left empty it matches everything, so such a row checks the
  // start of the body alone.
  std::string part = {};
};

// The emptiness test comes first because back() on an empty string is undefined. With the '*' cut
// off, "Failed to parse the request body as JSON: *" requires that start, including the space
// after the colon.
void expect_text(const HttpReply& r, const BodyCase& c) {
  if (!c.text.empty() && c.text.back() == '*') {
    EXPECT_THAT(r.body, StartsWith(c.text.substr(0, c.text.size() - 1)));
    EXPECT_THAT(r.body, HasSubstr(c.part));
  } else {
    EXPECT_EQ(r.body, c.text);
  }
}

// Three kinds of refusal are told apart: 415 when the content type is not JSON, 400 when the text
// is not JSON, and 422 when it is valid JSON of the wrong shape.
TEST_F(StorePush, MalformedBodiesAreRefusedBeforeTheGate) {
  const std::string json_415 = "Expected request with `Content-Type: application/json`";
  const std::string bad_json = "Failed to parse the request body as JSON: *";
  const std::string bad_shape = "Failed to deserialize the JSON body into the target type: *";
  const std::string ok = "application/json";
  // The 422 messages name the path to the bad element, such as ops[0].payload[0]. The number 2^64
  // does not fit u64 and is read as floating point, so it fails here with 422. 2^63 still fits
  // u64, passes this stage and is refused later with 400 as too large for the store.
  const BodyCase cases[] = {
      {"no content type", std::nullopt, R"({"ops":[]})", 415, json_415},
      {"text/plain", "text/plain", R"({"ops":[]})", 415, json_415},
      {"text/json", "text/json", R"({"ops":[]})", 415, json_415},
      {"jsonx subtype", "application/jsonx", R"({"ops":[]})", 415, json_415},
      {"unterminated", ok, R"({"ops":[)", 400, bad_json, "EOF while parsing a list"},
      {"empty body", ok, "", 400, bad_json, "EOF while parsing a value"},
      {"trailing comma", ok, R"({"ops":[],})", 400, bad_json},
      {"empty object", ok, "{}", 422, bad_shape, "missing field `ops`"},
      {"payload element 256", ok, R"({"ops":[{"device_id":"d","seq":1,"payload":[256]}]})", 422, bad_shape,
       "ops[0].payload[0]: invalid value: integer `256`, expected u8"},
      {"payload element -1", ok, R"({"ops":[{"device_id":"d","seq":1,"payload":[-1]}]})", 422, bad_shape,
       "ops[0].payload[0]: invalid value: integer `-1`, expected u8"},
      {"seq -1", ok, R"({"ops":[{"device_id":"d","seq":-1,"payload":[]}]})", 422, bad_shape,
       "ops[0].seq: invalid value: integer `-1`, expected u64"},
      {"seq as a string", ok, R"({"ops":[{"device_id":"d","seq":"7","payload":[]}]})", 422, bad_shape,
       "ops[0].seq: invalid type: string \"7\", expected u64"},
      {"seq with a fraction", ok, R"({"ops":[{"device_id":"d","seq":1.5,"payload":[]}]})", 422, bad_shape,
       "ops[0].seq: invalid type: floating point `1.5`, expected u64"},
      {"seq 2^64", ok, R"({"ops":[{"device_id":"d","seq":18446744073709551616,"payload":[]}]})", 422, bad_shape,
       "ops[0].seq: invalid type: floating point"},
      {"null checkpoints", ok, R"({"ops":[],"checkpoints":null})", 422, bad_shape,
       "checkpoints: invalid type: null, expected a sequence"},
      {"missing payload", ok, R"({"ops":[{"device_id":"d","seq":1}]})", 422, bad_shape,
       "ops[0]: missing field `payload`"},
      {"repeated key", ok, R"({"ops":[{"device_id":"d","seq":1,"seq":2,"payload":[]}]})", 422, bad_shape,
       "ops[0]: duplicate field `seq`"},
      {"short array form", ok, R"({"ops":[["d",1]]})", 422, bad_shape,
       "ops[0]: invalid length 2, expected struct RelayOp with 3 elements"},
      {"short audit array", ok, R"({"ops":[],"audits":[["a"]]})", 422, bad_shape,
       "audits[0]: invalid length 1, expected struct RelayAudit with 3 elements"},
      {"ops as an object", ok, R"({"ops":{}})", 422, bad_shape, "ops: invalid type: map, expected a sequence"},
  };
  // One vault serves all cases, because none of these bodies gets as far as storing anything.
  VaultClient client = fresh_vault();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers bare;
    if (c.content_type) bare.emplace_back("content-type", *c.content_type);
    // Without protocol header and token the body is still what is reported...
    HttpReply r = relay_->request("POST", "/vault/" + client.vault + "/ops", bare, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.header("content-type"), StartsWith("text/plain"));
    expect_text(r, c);
    // ...and with both it is the same refusal.
    Headers full = client.headers();
    full.insert(full.end(), bare.begin(), bare.end());
    HttpReply authed = relay_->request("POST", "/vault/" + client.vault + "/ops", full, c.body);
    EXPECT_EQ(authed.status, c.status);
    EXPECT_EQ(authed.body, r.body);
  }
  // The relay logs a push_ops line for a handled push. None for this vault means that even the
  // requests with valid headers were stopped before that point.
  EXPECT_EQ(lines_with(relay_->stdout_text(), "push_ops vault=" + client.vault).size(), 0u);
}

TEST_F(StorePush, WellFormedBodiesInEveryAcceptedShape) {
  const struct {
    const char* name;
    std::string content_type;
    std::string body;
    std::uint64_t accepted;
  } cases[] = {
      {"unknown key", "application/json", R"({"ops":[],"extra":{"x":[1]}})", 0},
      {"charset parameter", "application/json; charset=utf-8", R"({"ops":[]})", 0},
      {"json suffix", "application/vnd.tarnwick+json", R"({"ops":[]})", 0},
      {"array form of an op", "application/json", R"({"ops":[["d",1,[1,2]]]})", 1},
      {"array form of the body", "application/json", R"([[["d",1,[1,2]]],[["d",1,[1],4]]])", 1},
      {"string payload", "application/json", R"({"ops":[{"payload":"hi","seq":1,"device_id":"d"}]})", 1},
      {"checkpoint without device_seq", "application/json",
       R"({"ops":[],"checkpoints":[{"device_id":"d","timestamp":1,"payload":[]}]})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases push the same operation, d/1. In a shared vault the second of them would be a
    // duplicate and count 0 instead of 1.
    VaultClient client = fresh_vault();
    // Past the framework, the gate answers.
    HttpReply bare = relay_->request("POST", "/vault/" + client.vault + "/ops", {{"content-type", c.content_type}},
                                     c.body);
    // This request has no protocol header. Getting the gate's JSON error instead of a plain-text
    // refusal proves that the body was accepted as well-formed.
    EXPECT_EQ(bare.status, 400);
    EXPECT_EQ(bare.body, MISSING_HEADER);
    Headers full = client.headers();
    full.emplace_back("content-type", c.content_type);
    HttpReply r = relay_->request("POST", "/vault/" + client.vault + "/ops", full, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, accepted(c.accepted));
  }
}

TEST_F(StorePush, BodyLimitIsEightyMebibytes) {
  // 80 * 1024 * 1024 bytes. It applies to the whole request body, not to the payloads in it.
  constexpr std::size_t LIMIT = 83886080;
  VaultClient client = fresh_vault();
  const std::string target = "/vault/" + client.vault + "/ops";
  // A declared length one byte over the limit is refused before the body is
  // read, and before the gate.
  for (const Headers& gate : {Headers{}, client.headers()}) {
    // Written by hand because the declared length must differ from what is sent.
    std::string raw = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : gate) raw += name + ": " + value + "\r\n";
    // Announces one byte more than the limit but sends only the ten bytes of {"ops":[]}. A relay
    // that waited for the rest would not answer, and the wait below would run out.
    raw += "content-type: application/json\r\nContent-Length: " + std::to_string(LIMIT + 1) + "\r\n\r\n{\"ops\":[]}";
    PendingRequest pending(relay_->port(), raw);
    auto reply = pending.wait(std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 413);
    EXPECT_THAT(reply->header("content-type"), StartsWith("text/plain"));
    EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
  }
  // Chunked bodies are read too, within the same limit: a chunk announced
  // one byte over it is refused before its bytes arrive.
  for (const auto& [chunks, status] : {std::pair<std::string, int>{"b\r\n{\"ops\":[]}\n\r\n0\r\n\r\n", 200},
                                       std::pair<std::string, int>{"5000001\r\n{", 413}}) {
    // Chunk sizes are hexadecimal. The first body is one chunk of b = 11 bytes, the ten of
    // {"ops":[]} and a newline, followed by the closing zero chunk. The second announces 5000001,
    // which is 83886080 + 1, and sends a single byte of it.
    std::string raw = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : client.headers()) raw += name + ": " + value + "\r\n";
    raw += "content-type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
    PendingRequest pending(relay_->port(), raw);
    auto reply = pending.wait(std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, status == 200 ? accepted(0) : "Failed to buffer the request body: length limit exceeded");
  }
  // The registration never reads its body, so no limit applies to it.
  {
    std::string raw = "POST /vault/" + client.vault + "/register HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : client.headers()) raw += name + ": " + value + "\r\n";
    // Sends no body at all after the headers, so a reply can come only if the relay does not wait
    // for one. The answer is false because fresh_vault() has already registered this vault.
    raw += "Content-Length: " + std::to_string(LIMIT + 1) + "\r\n\r\n";
    PendingRequest pending(relay_->port(), raw);
    auto reply = pending.wait(std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"registered":false})");
  }
  // Exactly the limit is read and decoded.
  std::string body = R"({"ops":[{"device_id":"d","seq":1,"payload":"big"}]})";
  // Trailing spaces are legal JSON whitespace, so the body grows to exactly the limit while its
  // payload stays at three bytes.
  body.resize(LIMIT, ' ');
  Headers h = client.headers();
  h.emplace_back("content-type", "application/json");
  PendingRequest pending(relay_->port(), request_text("POST", target, h, body));
  body.clear();
  // clear() alone keeps the capacity; this asks for the 80 MiB to be given back before the long
  // wait.
  body.shrink_to_fit();
  auto reply = pending.wait(std::chrono::seconds(120));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, accepted(1));
  EXPECT_THAT(client.pull_records().ops, ElementsAre(rec("d", 1, {'b', 'i', 'g'})));
}

TEST_F(StorePush, MalformedQueriesAndPathsAreRefusedBeforeTheGate) {
  VaultClient client = fresh_vault();
  // A repeated key is refused even when both values are equal. The last row is 2^64, one more than
  // the u64 range holds; the largest value that fits is among the accepted queries below.
  const struct {
    const char* query;
    std::string description;
  } cases[] = {
      {"since=%7B%7D&since=%7B%7D", "duplicate field `since`"},
      {"checkpoint_since=%7B%7D&checkpoint_since=%7B%7D", "duplicate field `checkpoint_since`"},
      {"wait_ms=1&wait_ms=1", "duplicate field `wait_ms`"},
      {"checkpoints_only=true&checkpoints_only=true", "duplicate field `checkpoints_only`"},
      {"checkpoints_only=yes", "provided string was not `true` or `false`"},
      {"checkpoints_only=TRUE", "provided string was not `true` or `false`"},
      {"checkpoints_only=", "provided string was not `true` or `false`"},
      {"wait_ms=abc", "invalid digit found in string"},
      {"wait_ms=-1", "invalid digit found in string"},
      {"wait_ms=1.5", "invalid digit found in string"},
      {"wait_ms=", "cannot parse integer from empty string"},
      {"wait_ms=18446744073709551616", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string target = "/vault/" + client.vault + "/ops?" + c.query;
    // The reply must be the same with and without the gate's headers, which shows that the query
    // is parsed before they are looked at.
    for (const Headers& h : {Headers{}, client.headers()}) {
      HttpReply r = relay_->request("GET", target, h);
      EXPECT_EQ(r.status, 400);
      EXPECT_THAT(r.header("content-type"), StartsWith("text/plain"));
      EXPECT_EQ(r.body, "Failed to deserialize query string: " + c.description);
    }
  }
  // Queries that parse: an unknown key is ignored, %7B%7D is an empty JSON object, and %2B5
  // decodes to +5, whose sign the number parser takes.
  for (const char* query : {"unknown=1&checkpoints_only=false", "wait_ms=18446744073709551615", "since=%7B%7D",
                            "wait_ms=%2B5", "checkpoints_only=true&wait_ms=0"}) {
    SCOPED_TRACE(query);
    // Without headers the gate's own error comes back, so parsing had succeeded; with them the
    // same query is answered with 200.
    EXPECT_EQ(relay_->request("GET", "/vault/" + client.vault + "/ops?" + query).body, MISSING_HEADER);
    EXPECT_EQ(client.pull(query).status, 200);
  }
  // The path is checked first, before the query and the body.
  const struct {
    std::string method;
    std::string target;
    std::string body;
  } bad_paths[] = {
      {"GET", "/vault/0123/ops", ""},
      {"GET", "/vault/0123/ops?wait_ms=abc", ""},
      {"POST", "/vault/0123/ops", "{not json"},
  };
  for (const auto& c : bad_paths) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = relay_->request(c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, StartsWith("Invalid URL: "));
    EXPECT_THAT(r.body, HasSubstr("0123"));
  }
}

}  // namespace
}  // namespace tarnwick::testing
