// Pulls in store-and-forward mode through the real binary: since maps and the
// version vector, checkpoint filters and pages, checkpoints only, newest
// snapshots, the audit cap, and payloads as the relay writes them.
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Vector = std::map<std::string, std::uint64_t>;

// Pads `n` to twelve hex digits, the width of a UUID's last group, so different numbers give
// different ids of equal length: 1 ends in 000000000001, 999999 in 0000000f423f.
std::string vault_id(unsigned n) { return fmt::format("9e8d7c6b-5a49-4838-b726-{:012x}", n); }

// Gives a whole `name=value` pair, so callers can join two with '&'. The JSON is percent-encoded
// but not checked, which lets the refusal tests send text that is no valid map.
std::string since(const std::string& json) { return "since=" + url_encode(json); }
std::string checkpoint_since(const std::string& json) { return "checkpoint_since=" + url_encode(json); }

// The ops d{device}:{from..to} with one-byte payloads equal to the seq.
std::vector<Record> ops_of(const std::string& device, std::uint64_t from, std::uint64_t to) {
  std::vector<Record> out;
  // The payload is one byte, so a seq above 255 would wrap; the tests stay at 10 or below. Records
  // come out in ascending seq, the order the pulls are compared in, and `from` above `to` gives an
  // empty list.
  for (std::uint64_t s = from; s <= to; ++s) out.push_back(rec(device, s, {static_cast<std::uint8_t>(s)}));
  return out;
}

// Order matters here: the results are compared element by element, and the relay groups records by
// device, so `a` must hold the device that sorts first.
std::vector<Record> concat(std::vector<Record> a, const std::vector<Record>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// All tests share one relay process and its log, and are kept apart by their vaults: each takes
// new ones from fresh_vault(). A check on the log must therefore include the vault id in the text
// it looks for, or it would count other tests' lines.
class StorePull : public ::testing::Test {
 protected:
  // Started by the suite's first test, not in SetUpTestSuite: a relay that
  // fails to start there would make every test a skip, not a failure.
  void SetUp() override {
    // Later tests find the pointer set and reuse the process. If the constructor throws, the
    // pointer stays null, so the next test tries again and fails in its own right.
    if (!relay_) relay_ = std::make_unique<RelayProcess>(RelayProcess::Options{.args = {"--p2p-port", "0"}});
  }
  // Ends the relay with the suite instead of leaving it to the destruction of statics at program
  // exit.
  static void TearDownTestSuite() { relay_.reset(); }

  // Registers a vault no earlier test of this run has used, so it starts with no records. The
  // check is an EXPECT because gtest's ASSERT macros return without a value and cannot be used in
  // a function that returns one; after a failed registration the test runs on with the client.
  static VaultClient fresh_vault() {
    VaultClient client{relay_->port(), vault_id(++next_vault_), "device token"};
    EXPECT_EQ(client.register_vault().status, 200);
    return client;
  }
  // The ASSERT leaves only this helper, not the calling test, which goes on after a failed push.
  // The reply body is added to the message because it holds the relay's reason.
  static void push_ok(const VaultClient& client, const Batch& batch) {
    HttpReply r = client.push(batch);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  static std::unique_ptr<RelayProcess> relay_;
  // Incremented before use, so the first vault is number 1.
  static std::atomic<unsigned> next_vault_;
};
std::unique_ptr<RelayProcess> StorePull::relay_;
std::atomic<unsigned> StorePull::next_vault_{0};

// A since map gives, per device, the highest seq the caller already holds; the relay returns what
// lies strictly above it. The version vector describes what is stored, not what is returned, so it
// must be the same for every query in the table.
TEST_F(StorePull, SinceMapsFilterOperationsWhileTheVersionVectorCountsAll) {
  VaultClient client = fresh_vault();
  // Pushed out of order, in two batches.
  Batch first, second;
  // With the second batch this makes d1 1 to 10 without gaps. The arrival order is mixed within
  // and across the batches, so an ascending reply shows that the relay sorts by seq.
  for (std::uint64_t s : {7, 2, 9, 1, 10}) first.ops.push_back(op_json("d1", s, fmt::format("[{}]", s)));
  for (std::uint64_t s : {3, 1, 2}) first.ops.push_back(op_json("d2", s, fmt::format("[{}]", s)));
  for (std::uint64_t s : {4, 3, 5, 6, 8}) second.ops.push_back(op_json("d1", s, fmt::format("[{}]", s)));
  push_ok(client, first);
  push_ok(client, second);

  // Devices missing from the map, or given as 0, are returned in full. With {"d1":5} that is d1 6
  // to 10 and all three of d2, 8 operations.
  const struct {
    const char* name;
    std::string query;
    std::vector<Record> ops;
  } cases[] = {
      {"no since", "", concat(ops_of("d1", 1, 10), ops_of("d2", 1, 3))},
      {"empty map", since("{}"), concat(ops_of("d1", 1, 10), ops_of("d2", 1, 3))},
      {"d1 up to 5", since(R"({"d1":5})"), concat(ops_of("d1", 6, 10), ops_of("d2", 1, 3))},
      {"a repeated device keeps the later value", since(R"({"d1":5,"d1":8})"),
       concat(ops_of("d1", 9, 10), ops_of("d2", 1, 3))},
      {"everything held", since(R"({"d2":3,"d1":10})"), {}},
      {"zero and unknown devices", since(R"({"d1":0,"zz":99})"), concat(ops_of("d1", 1, 10), ops_of("d2", 1, 3))},
      {"largest value", since(R"({"d2":18446744073709551615})"), ops_of("d1", 1, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PullReply r = client.pull_records(c.query);
    EXPECT_EQ(r.ops, c.ops);
    EXPECT_EQ(r.version_vector, (Vector{{"d1", 10}, {"d2", 3}}));
  }
  // Exactly one row of the table returns 8 operations (5 + 3); the others return 13, 5, 0 or 10.
  // Another row with 8 would add a second matching line and break this count.
  EXPECT_EQ(lines_with(relay_->stdout_text(),
                       "INFO tarnwick_relay: pull_ops vault=" + client.vault +
                           " returning 8 ops, 0 checkpoints(has_more=false), 0 snapshots, 0 approvals, 0 audits")
                .size(),
            1u);

  // Checkpoints raise a device's entry where their device_seq is larger, and
  // add devices that have no operations.
  push_ok(client, Batch{.checkpoints = {checkpoint_json("d1", 1, "[]", 12), checkpoint_json("d2", 1, "[]", 2),
                                        checkpoint_json("d3", 1, "[]", 7)}});
  // The vector takes the larger of highest seq and device_seq: d1 max(10, 12) = 12, d2 max(3, 2) =
  // 3, and d3 is 7 from its checkpoint alone. The since map is still compared with the operations'
  // own seq, so d1 10 is returned.
  PullReply r = client.pull_records(since(R"({"d1":9})"));
  EXPECT_EQ(r.ops, concat(ops_of("d1", 10, 10), ops_of("d2", 1, 3)));
  EXPECT_EQ(r.version_vector, (Vector{{"d1", 12}, {"d2", 3}, {"d3", 7}}));
}

TEST_F(StorePull, MapsThatDoNotDecodeAreRefusedBeforeTheToken) {
  VaultClient client = fresh_vault();
  // Messages are matched against the raw reply body, so quotes inside them appear escaped. The
  // last row joins a good since map to a bad checkpoint_since, and the error has to name the one
  // that failed.
  const struct {
    std::string query;
    std::string error;  // start of the message
    std::string part;
  } cases[] = {
      {"since=", "invalid 'since': EOF while parsing a value at line 1 column 0", ""},
      {since("[]"), "invalid 'since': ", "invalid type: sequence, expected a map"},
      {since("null"), "invalid 'since': ", "invalid type: null, expected a map"},
      {since(R"({"d":-1})"), "invalid 'since': ", "invalid value: integer `-1`, expected u64"},
      {since(R"({"d":"1"})"), "invalid 'since': ", R"(invalid type: string \"1\", expected u64)"},  // escaped in JSON
      {since(R"({"d":1)"), "invalid 'since': ", "EOF while parsing"},
      {"checkpoint_since=", "invalid 'checkpoint_since': EOF while parsing a value at line 1 column 0", ""},
      {checkpoint_since(R"({"d":1.5})"), "invalid 'checkpoint_since': ", "invalid type: floating point `1.5`"},
      {since("{}") + "&" + checkpoint_since("x"), "invalid 'checkpoint_since': ", "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // An empty token sends no authorization header. Getting 400 and not 401 in that case too shows
    // that the maps are decoded before the token is looked at.
    for (const std::string& token : {client.token, std::string()}) {
      HttpReply r = VaultClient{client.port, client.vault, token}.pull(c.query);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_THAT(r.body, StartsWith(R"({"error":")" + c.error));
      EXPECT_THAT(r.body, HasSubstr(c.part));
    }
    // The protocol header is checked before the maps.
    HttpReply bare = relay_->request("GET", "/vault/" + client.vault + "/ops?" + c.query);
    EXPECT_EQ(bare.body, R"({"error":"missing required protocol header x-tarnwick-protocol=3"})");
  }
}

// Filtering keeps numbers strictly greater than the map's value, and a device without an entry
// counts as 0. A record numbered 0 is thus accepted and stored but can never pass.
TEST_F(StorePull, NumberZeroIsNeverReturnedForOperationsAndCheckpoints) {
  VaultClient client = fresh_vault();
  push_ok(client, Batch{.ops = {op_json("d", 0, "[0]"), op_json("d", 1, "[1]"), op_json("z", 0, "[0]")},
                        .checkpoints = {checkpoint_json("d", 0, "[0]"), checkpoint_json("d", 1, "[1]")},
                        .snapshots = {snapshot_json("d", 0, "[0]")},
                        .approvals = {approval_json("r", 0, "[0]")},
                        .audits = {audit_json("a", 0, "[0]")}});
  // No map, an empty map and an explicit 0 must all behave alike.
  for (const std::string& query :
       {std::string(), since("{}"), since(R"({"d":0})") + "&" + checkpoint_since(R"({"d":0})")}) {
    SCOPED_TRACE(query);
    PullReply r = client.pull_records(query);
    EXPECT_THAT(r.ops, ElementsAre(rec("d", 1, {1})));
    // This checkpoint was pushed without a device_seq and reads back as 0, so it does not raise d
    // above its operation's 1 in the vector below.
    EXPECT_THAT(r.checkpoints, ElementsAre(rec("d", 1, {1})));
    // "z" has an operation, so it is known, at 0.
    EXPECT_EQ(r.version_vector, (Vector{{"d", 1}, {"z", 0}}));
    // Snapshots, approvals and audits are not filtered by number.
    EXPECT_THAT(r.snapshots, ElementsAre(rec("d", 0, {0})));
    EXPECT_THAT(r.approvals, ElementsAre(rec("r", 0, {0})));
    EXPECT_THAT(r.audits, ElementsAre(rec("a", 0, {0})));
  }
}

TEST_F(StorePull, CheckpointSinceFiltersByTimestampPerDevice) {
  VaultClient client = fresh_vault();
  Batch batch;
  // Timestamp, payload and device_seq all derive from `t` (3 gives 30, [3] and 3), so a record
  // with mixed-up fields would not compare equal. The push order is shuffled to show that the
  // reply is sorted by timestamp.
  for (std::uint64_t t : {5, 1, 3, 2, 4})
    batch.checkpoints.push_back(checkpoint_json("d1", t * 10, fmt::format("[{}]", t), t));
  batch.checkpoints.push_back(checkpoint_json("d2", 7, "[7]"));
  push_ok(client, batch);
  auto d1 = [](std::vector<std::uint64_t> ts) {
    std::vector<Record> out;
    for (auto t : ts) out.push_back(rec("d1", t * 10, {static_cast<std::uint8_t>(t)}, t));
    return out;
  };
  // Steps of ten between timestamps let the rows pin down the strict comparison: a map value of 30
  // drops the checkpoint at 30, while 29 keeps it. In the same way d2's only checkpoint, at 7, is
  // dropped by a value of 7.
  const struct {
    std::string query;
    std::vector<Record> checkpoints;
  } cases[] = {
      {"", concat(d1({1, 2, 3, 4, 5}), {rec("d2", 7, {7})})},
      {checkpoint_since(R"({"d1":30})"), concat(d1({4, 5}), {rec("d2", 7, {7})})},
      {checkpoint_since(R"({"d1":29,"d2":7})"), d1({3, 4, 5})},
      // The operations' map does not touch checkpoints, nor the other way round.
      {since(R"({"d1":50,"d2":50})"), concat(d1({1, 2, 3, 4, 5}), {rec("d2", 7, {7})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    PullReply r = client.pull_records(c.query);
    EXPECT_EQ(r.checkpoints, c.checkpoints);
    EXPECT_FALSE(r.checkpoints_has_more);
  }
}

// Timestamps are unsigned 64-bit numbers: one of 2^63 or more is greater
// than any below it, however the database stores it.
TEST_F(StorePull, CheckpointSinceComparesTimestampsAsUnsigned) {
  constexpr std::uint64_t HALF = 9223372036854775808ull;  // 2^63
  constexpr std::uint64_t MAX = 18446744073709551615ull;
  VaultClient client = fresh_vault();
  Batch batch;
  batch.checkpoints.push_back(checkpoint_json("d", 5, "[1]"));
  batch.checkpoints.push_back(checkpoint_json("d", HALF, "[2]"));
  batch.checkpoints.push_back(checkpoint_json("d", MAX, "[3]"));
  push_ok(client, batch);
  const auto numbers = [](const PullReply& r) {
    std::vector<std::uint64_t> out;
    for (const auto& c : r.checkpoints) out.push_back(c.number);
    return out;
  };
  // The expected order is that of signed 64-bit numbers, where 2^63 reads as the lowest value and
  // MAX as -1, both before 5. The filter must still compare unsigned: HALF - 1 drops 5 and keeps
  // the two large ones, although they are listed first.
  const struct {
    std::uint64_t since;
    std::vector<std::uint64_t> kept;  // in the stores' order
  } cases[] = {
      {4, {HALF, MAX, 5}}, {5, {HALF, MAX}}, {HALF - 1, {HALF, MAX}}, {HALF, {MAX}}, {MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    // Doubled braces are fmt's escape for literal ones, so a value of 4 gives {"d":4}.
    PullReply r = client.pull_records(checkpoint_since(fmt::format(R"({{"d":{}}})", c.since)));
    EXPECT_EQ(numbers(r), c.kept);
    EXPECT_FALSE(r.checkpoints_has_more);
  }
}

// A page ends at 128 items or before the item that would take its payload bytes past 524288,
// whichever comes first. The first item is returned whatever its size; otherwise a checkpoint
// larger than the limit could never be fetched and paging would stop there.
TEST_F(StorePull, CheckpointPagesHoldAtMost128ItemsAndAboutHalfAMebibyte) {
  // Two of 262144 bytes add up to exactly 524288 and share a page; one byte more moves the second
  // to the next page and sets has_more. A single oversized item leaves has_more false, since
  // nothing follows it.
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;  // payload sizes of the checkpoints of one device, timestamps 1, 2, ...
    std::size_t page;
    bool has_more;
  } cases[] = {
      {"128 small", std::vector<std::size_t>(128, 10), 128, false},
      {"129 small", std::vector<std::size_t>(129, 10), 128, true},
      {"two of 300000", {300000, 300000}, 1, true},
      {"exactly 524288 in two", {262144, 262144}, 2, false},
      {"one byte over in two", {262144, 262145}, 1, true},
      {"a single 1048576", {1048576}, 1, false},
      {"an oversized first, then a small one", {1048576, 10}, 1, true},
      {"empty payloads count as items", std::vector<std::size_t>(130, 0), 128, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultClient client = fresh_vault();
    Batch batch;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      batch.checkpoints.push_back(checkpoint_json("d", i + 1, "\"" + std::string(c.sizes[i], 'c') + "\""));
    }
    push_ok(client, batch);
    PullReply r = client.pull_records();
    // An ASSERT, because the loop below indexes the reply up to `c.page`.
    ASSERT_EQ(r.checkpoints.size(), c.page);
    EXPECT_EQ(r.checkpoints_has_more, c.has_more);
    for (std::size_t i = 0; i < c.page; ++i) {
      EXPECT_EQ(r.checkpoints[i], rec("d", i + 1, filled(c.sizes[i], 'c')));
    }
    // The next page starts after the last timestamp received.
    PullReply next = client.pull_records(checkpoint_since(fmt::format(R"({{"d":{}}})", c.page)));
    // Timestamps run from 1 without gaps, so the page's item count is also its last timestamp and
    // serves as the map value. For 129 small checkpoints the second pull asks for those after 128
    // and gets one.
    EXPECT_EQ(next.checkpoints.size(), std::min<std::size_t>(c.sizes.size() - c.page, 128));
    if (!next.checkpoints.empty()) {
      EXPECT_EQ(next.checkpoints.front().number, c.page + 1);
    }
  }
}

// Plays a client that feeds the highest timestamp seen per device back as the next
// checkpoint_since map. Page one holds d1's 100 and d2 1 to 28; page two holds the remaining 72
// and reports no more.
TEST_F(StorePull, PagingWalksAcrossDevicesUntilNothingRemains) {
  VaultClient client = fresh_vault();
  Batch batch;
  for (std::uint64_t t = 1; t <= 100; ++t) {
    batch.checkpoints.push_back(checkpoint_json("d2", t, "[2]"));
    batch.checkpoints.push_back(checkpoint_json("d1", t, "[1]"));
  }
  push_ok(client, batch);
  std::map<std::string, std::uint64_t> have;
  std::vector<Record> all;
  // Two rounds are enough; the bound keeps a relay that always reports more from looping the test
  // for ever.
  for (int round = 0; round < 5; ++round) {
    std::string map = "{";
    // A comma is written only once the text is longer than its opening brace. On the first round
    // `have` is empty and the map is {}. Device names go in unescaped, which works for d1 and d2.
    for (const auto& [device, t] : have) map += fmt::format(R"({}"{}":{})", map.size() > 1 ? "," : "", device, t);
    PullReply r = client.pull_records(checkpoint_since(map + "}"));
    for (const auto& c : r.checkpoints) have[c.id] = std::max(have[c.id], c.number);
    all.insert(all.end(), r.checkpoints.begin(), r.checkpoints.end());
    if (round == 0) {
      EXPECT_EQ(r.checkpoints.size(), 128u);
      EXPECT_EQ(r.checkpoints.back(), rec("d2", 28, {2}));
    }
    if (!r.checkpoints_has_more) break;
  }
  std::vector<Record> expected;
  for (std::uint64_t t = 1; t <= 100; ++t) expected.push_back(rec("d1", t, {1}));
  for (std::uint64_t t = 1; t <= 100; ++t) expected.push_back(rec("d2", t, {2}));
  // Comparing the joined pages with the full list catches a record skipped, repeated or reordered
  // at the page boundary.
  EXPECT_EQ(all, expected);
}

TEST_F(StorePull, CheckpointsOnlyLeavesEverythingElseOut) {
  VaultClient client = fresh_vault();
  push_ok(client, Batch{.ops = {op_json("d", 1, "[1]"), op_json("d", 2, "[2]")},
                        .checkpoints = {checkpoint_json("d", 1, "[3]", 2), checkpoint_json("d", 2, "[4]", 2)},
                        .snapshots = {snapshot_json("d", 1, "[5]")},
                        .approvals = {approval_json("r", 1, "[6]")},
                        .audits = {audit_json("a", 1, "[7]")}});
  // Even the version vector is empty, although both checkpoints carry a device_seq of 2 that would
  // count in a full pull.
  PullReply only = client.pull_records("checkpoints_only=true");
  EXPECT_THAT(only.checkpoints, ElementsAre(rec("d", 1, {3}, 2), rec("d", 2, {4}, 2)));
  EXPECT_THAT(only.ops, IsEmpty());
  EXPECT_THAT(only.version_vector, IsEmpty());
  EXPECT_THAT(only.snapshots, IsEmpty());
  EXPECT_THAT(only.approvals, IsEmpty());
  EXPECT_THAT(only.audits, IsEmpty());
  EXPECT_THAT(client.pull_records("checkpoints_only=true&" + checkpoint_since(R"({"d":1})")).checkpoints,
              ElementsAre(rec("d", 2, {4}, 2)));
  // The pull filtered by checkpoint_since returned one checkpoint, so only the first pull matches
  // this text.
  EXPECT_EQ(lines_with(relay_->stdout_text(), "pull_ops vault=" + client.vault +
                                                  " returning 0 ops, 2 checkpoints(has_more=false), 0 snapshots, "
                                                  "0 approvals, 0 audits")
                .size(),
            1u);

  PullReply full = client.pull_records("checkpoints_only=false");
  EXPECT_EQ(full.ops.size(), 2u);
  EXPECT_EQ(full.version_vector, (Vector{{"d", 2}}));
  EXPECT_EQ(full.snapshots.size() + full.approvals.size() + full.audits.size(), 3u);
}

// "Newest" goes by created_at, not by arrival: the late d1 15 and d2 3 displace nothing. When d1
// 20 is sent again with another payload, the one stored first stays, hence {2} and not {9}. The
// result is ordered by device id.
TEST_F(StorePull, NewestSnapshotOfEachDevice) {
  VaultClient client = fresh_vault();
  push_ok(client, Batch{.snapshots = {snapshot_json("d1", 10, "[1]"), snapshot_json("d2", 5, "[4]")}});
  push_ok(client, Batch{.snapshots = {snapshot_json("d1", 20, "[2]"), snapshot_json("d0", 1, "[5]")}});
  push_ok(client, Batch{.snapshots = {snapshot_json("d1", 15, "[3]"), snapshot_json("d2", 3, "[6]"),
                                      snapshot_json("d1", 20, "[9]")}});
  EXPECT_THAT(client.pull_records().snapshots, ElementsAre(rec("d0", 1, {5}), rec("d1", 20, {2}), rec("d2", 5, {4})));
}

TEST_F(StorePull, AuditsAreTheNewest5000NewestFirst) {
  VaultClient client = fresh_vault();
  Batch batch;
  std::vector<Record> all;
  // 7919 shares no factor with 6000, so the ids are all different, and the padding to four digits
  // makes text order equal number order. Ids do not follow the push order, so sorting by arrival
  // would not pass.
  for (unsigned i = 0; i < 6000; ++i) {
    // Pairs share a timestamp so that the id decides between them.
    const std::string id = fmt::format("a{:04}", (i * 7919) % 6000);
    const std::uint64_t ts = 1000 + i / 2;
    batch.audits.push_back(audit_json(id, ts, fmt::format("[{}]", i % 256)));
    all.push_back(rec(id, ts, {static_cast<std::uint8_t>(i % 256)}));
  }
  push_ok(client, batch);
  // Rebuilds the relay's order: timestamp descending, then id descending within a pair.
  std::sort(all.begin(), all.end(),
            [](const Record& a, const Record& b) { return a.number != b.number ? a.number > b.number : a.id > b.id; });
  all.resize(5000);
  PullReply r = client.pull_records();
  ASSERT_EQ(r.audits.size(), 5000u);
  EXPECT_EQ(r.audits, all);
  // The 6000 audits span timestamps 1000 to 3999, two on each. The newest 5000 are 2500 pairs,
  // 3999 down to 1500, so the cut falls between two pairs.
  EXPECT_EQ(r.audits.back().number, 1500u);
}

TEST_F(StorePull, PayloadsComeBackAsByteArrays) {
  VaultClient client = fresh_vault();
  // A string payload is stored as its UTF-8 bytes, so the escaped and the raw é both give 195,
  // 169. An empty string and an empty array read back the same.
  push_ok(client,
          Batch{.ops = {op_json("d", 1, "\"hi\""), op_json("d", 2, R"("\u00e9\n")"), op_json("d", 3, "\"\xc3\xa9\""),
                        op_json("d", 4, "\"\""), op_json("d", 5, "[]"), op_json("d", 6, "[0,255]")}});
  PullReply r = client.pull_records();
  EXPECT_THAT(r.ops, ElementsAre(rec("d", 1, {104, 105}), rec("d", 2, {195, 169, 10}), rec("d", 3, {195, 169}),
                                 rec("d", 4, {}), rec("d", 5, {}), rec("d", 6, {0, 255})));

  // The whole reply, as written: compact, keys in their fixed order.
  VaultClient small = fresh_vault();
  push_ok(small, Batch{.ops = {op_json("d", 1, "\"hi\"")},
                       .checkpoints = {checkpoint_json("d", 2, "[1]", 1)},
                       .snapshots = {snapshot_json("d", 3, "[2]")},
                       .approvals = {approval_json("r\"1", 4, "[3]")},
                       .audits = {audit_json("a\xc3\xa9", 5, "[]")}});
  // Compared as text, so added whitespace, a changed key order or a different escape fails. The
  // quote in the approval's id returns escaped, while the é in the audit's id stays raw UTF-8.
  EXPECT_EQ(
      small.pull().body,
      R"({"version_vector":{"d":1},"ops":[{"device_id":"d","seq":1,"payload":[104,105]}],)"
      R"("checkpoints":[{"device_id":"d","timestamp":2,"payload":[1],"device_seq":1}],"checkpoints_has_more":false,)"
      R"("snapshots":[{"device_id":"d","created_at":3,"payload":[2]}],)"
      R"("approvals":[{"request_id":"r\"1","updated_at":4,"payload":[3]}],)"
      "\"audits\":[{\"audit_id\":\"a\xc3\xa9\",\"timestamp\":5,\"payload\":[]}]}");
}

TEST_F(StorePull, IdentifiersComeBackAsSentAndMatchTheSinceMap) {
  VaultClient client = fresh_vault();
  // Escaped control characters, quotes, raw and escaped non-ASCII, a surrogate pair.
  const std::string escaped = R"(a\u0000b\n\"\\\u001f\u007f\u00e9\ud83d\ude00/)";
  using namespace std::string_literals;
  // The `s` suffix makes this a std::string of the literal's full length; built from a plain
  // literal it would end at the embedded NUL after "a".
  const std::string id = "a\0b\n\"\\\x1f\x7f\xc3\xa9\xf0\x9f\x98\x80/"s;
  // Written by hand so that the escapes reach the relay exactly as spelled above.
  HttpReply pushed = client.push(R"({"ops":[{"device_id":")" + escaped + R"(","seq":1,"payload":[1]},)" +
                                 R"({"device_id":")" + escaped + R"(","seq":2,"payload":[2]}]})");
  ASSERT_EQ(pushed.body, R"({"accepted":2})");
  PullReply all = client.pull_records();
  EXPECT_THAT(all.ops, ElementsAre(rec(id, 1, {1}), rec(id, 2, {2})));
  EXPECT_EQ(all.version_vector, (Vector{{id, 2}}));
  // Control characters are escaped on output, everything else is written raw.
  EXPECT_THAT(client.pull().body, HasSubstr("\"a\\u0000b\\n\\\"\\\\\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80/\""));
  // The map's key is sent in escaped form and must still match the stored id, so both have to be
  // decoded before they are compared.
  EXPECT_THAT(client.pull_records(since(R"({")" + escaped + R"(":1})")).ops, ElementsAre(rec(id, 2, {2})));
}

TEST_F(StorePull, WaitIsIgnoredInStoreAndForwardMode) {
  VaultClient client = fresh_vault();
  push_ok(client, Batch{.ops = {op_json("d", 1, "[1]")}});
  auto pending = client.pull_pending("wait_ms=30000");
  // Yields nullopt once the limit passes, so a reply held back for the requested time fails the
  // assertion below.
  auto reply = pending->wait(std::chrono::seconds(10));  // far below the 30 s asked for
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_THAT(parse_pull(reply->body).ops, ElementsAre(rec("d", 1, {1})));
}

TEST_F(StorePull, HeadAndOtherMethodsOnTheSyncRoutes) {
  VaultClient client = fresh_vault();
  push_ok(client, Batch{.ops = {op_json("d", 1, "[1]")}});
  const std::string target = "/vault/" + client.vault + "/ops";
  HttpReply get = relay_->request("GET", target, client.headers());
  // HEAD must announce the length GET would send while sending no body. Nothing is pushed between
  // the two requests, so the sizes can be compared.
  HttpReply head = relay_->request("HEAD", target, client.headers());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));

  HttpReply put = relay_->request("PUT", target, client.headers(), "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "");
  // Substring checks leave the order of the listed methods open.
  for (const char* method : {"GET", "HEAD", "POST"}) EXPECT_THAT(put.header("allow"), HasSubstr(method));
  HttpReply get_register = relay_->request("GET", "/vault/" + client.vault + "/register", client.headers());
  EXPECT_EQ(get_register.status, 405);
  EXPECT_EQ(get_register.header("allow"), "POST");
  EXPECT_EQ(relay_->request("GET", "/vault/" + client.vault, client.headers()).status, 404);
}

TEST_F(StorePull, UnregisteredVaultOrOtherTokenIsRefused) {
  VaultClient client = fresh_vault();
  // A wrong token on a registered vault and a token sent to an unregistered one must get the same
  // status and body, so the reply does not tell whether a vault exists. Number 999999 is far above
  // what the suite's counter reaches, so that vault is never registered.
  for (const VaultClient& other :
       {VaultClient{client.port, client.vault, "other"}, VaultClient{client.port, vault_id(999999), client.token}}) {
    HttpReply r = other.pull();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"missing or invalid auth token"})");
  }
}

}  // namespace
}  // namespace tarnwick::testing
