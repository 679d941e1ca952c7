// The pair session record: sessions in every state come back as they went in,
// the bytes are those docs/pair-session-record.md shows, and malformed bytes
// are refused with a reason, never a crash.
#include "relay/redis/pair_session_record.h"

#include "core/pair/pair_rules.h"
#include "core/pair/pair_test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarnwick::relay {
namespace {

using namespace core::testing;
namespace pr = pair_record;

// Compares field by field without stopping, so one run shows every difference. A field added to
// the session needs a line here, or its loss in the round trip goes unnoticed.
void expect_same(const core::StoredSession& a, const core::StoredSession& b) {
  EXPECT_EQ(a.host_confirmed_at_ms, b.host_confirmed_at_ms);
  EXPECT_EQ(a.join_confirmed_at_ms, b.join_confirmed_at_ms);
  EXPECT_EQ(a.rejected_at_ms, b.rejected_at_ms);
  EXPECT_EQ(a.consumed_at_ms, b.consumed_at_ms);
  EXPECT_EQ(a.host_token_hash.bytes, b.host_token_hash.bytes);
  EXPECT_EQ(a.join_token_hash.bytes, b.join_token_hash.bytes);
  EXPECT_EQ(a.host_spake_msg_b64, b.host_spake_msg_b64);
  EXPECT_EQ(a.challenge_b64, b.challenge_b64);
  EXPECT_EQ(a.client_auth, b.client_auth);
  EXPECT_EQ(a.bundle_b64, b.bundle_b64);
  EXPECT_EQ(a.vault_id, b.vault_id);
  EXPECT_EQ(a.host_device_id, b.host_device_id);
  EXPECT_EQ(a.expires_at_ms, b.expires_at_ms);
}

// The fixed time argument keeps the clock out of the tests. The result has no optional field set,
// which the byte offsets and presence bytes below rely on.
core::StoredSession fresh_session() {
  return core::pair_rules::new_session(core::PairMachineConfig{}, create_params(), 1'700'000'000'000).session;
}

// Every field present, with texts that are empty, spaced or beyond ASCII.
core::StoredSession full_session() {
  core::StoredSession s = fresh_session();
  s.host_confirmed_at_ms = 1;
  // Eight different bytes, so any change in byte order alters the value.
  s.join_confirmed_at_ms = 0x0102030405060708;
  // Zero is a present time and must not come back as an absent one.
  s.rejected_at_ms = 0;
  s.consumed_at_ms = std::numeric_limits<std::uint64_t>::max();
  s.host_spake_msg_b64 = "  AAAA  ";
  s.challenge_b64 = "";
  s.client_auth = client_auth_payload();
  s.client_auth->proof_signature_b64 = "\xc3\xa9t\xc3\xa9";
  // 70,000 is 0x11170, so the length needs more than the two low bytes of its prefix.
  s.bundle_b64 = std::string(70'000, 'B');
  s.expires_at_ms = std::numeric_limits<std::uint64_t>::max();
  return s;
}

TEST(PairSessionRecord, SessionsInEveryStateRoundTrip) {
  core::StoredSession client_auth_only = fresh_session();
  client_auth_only.client_auth = client_auth_payload();
  core::StoredSession rejected = fresh_session();
  rejected.rejected_at_ms = 1'700'000'000'500;
  core::StoredSession bundle_only = fresh_session();
  bundle_only.bundle_b64 = BUNDLE;
  const struct {
    const char* name;
    core::StoredSession session;
  } cases[] = {
      {"fresh", fresh_session()}, {"client auth", client_auth_only}, {"rejected", rejected},
      {"bundle", bundle_only},    {"everything", full_session()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encode_pair_record(c.session);
    auto back = decode_pair_record(bytes);
    ASSERT_TRUE(back) << back.error();
    expect_same(*back, c.session);
    // Encoding the decoded session again must give the same bytes, which also catches a presence
    // bit that was gained or lost on the way.
    EXPECT_EQ(encode_pair_record(*back), bytes);
  }
}

TEST(PairSessionRecord, BytesFollowTheDocumentedLayout) {
  core::StoredSession s = fresh_session();
  // This is 1,700,000,000,000 in hex; its leading zero bytes show that the number is written at
  // full width.
  s.expires_at_ms = 0x0000018bcfe56800;
  s.host_spake_msg_b64 = "AA";
  s.challenge_b64 = "Bw";
  s.join_confirmed_at_ms = 0x1122334455667788;
  s.bundle_b64 = "Z";
  std::string expected = "TWP1";
  expected += '\x22';  // join confirmed, bundle
  // The explicit length is needed because a string built from a bare literal would end at the
  // first NUL, here before any byte.
  expected += std::string("\x00\x00\x01\x8b\xcf\xe5\x68\x00", 8);
  expected.append(reinterpret_cast<const char*>(s.vault_id.data), 16);
  expected.append(reinterpret_cast<const char*>(s.host_device_id.data), 16);
  expected.append(reinterpret_cast<const char*>(s.host_token_hash.bytes.data()), 32);
  expected.append(reinterpret_cast<const char*>(s.join_token_hash.bytes.data()), 32);
  // The only time present follows the hashes directly: absent times leave no gap.
  expected += std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  // The literal is split because A is a hex digit: written together, \x02AA would be read as a
  // single escape. B below has the same problem.
  expected += std::string("\x00\x00\x00\x02"
                          "AA",
                          6);
  expected += std::string("\x00\x00\x00\x02"
                          "Bw",
                          6);
  expected += std::string("\x00\x00\x00\x01"
                          "Z",
                          5);
  EXPECT_EQ(encode_pair_record(s), expected);
  // 109 fixed bytes, 8 for the time, 6 for each two-letter text and 5 for the bundle make 134.
  EXPECT_EQ(pr::FIXED_LEN + 8 + 6 + 6 + 5, expected.size());
}

TEST(PairSessionRecord, EveryCutIsRefusedAsTruncated) {
  core::StoredSession s = full_session();
  s.bundle_b64 = "bundle";  // short, so that every cut is tried quickly
  const std::string bytes = encode_pair_record(s);
  // Starts after the magic, because a shorter cut is refused as "unknown magic" instead. With all
  // six presence bits set, the cuts pass through every field a record can have. A cut inside a
  // text must also say "truncated", since the missing bytes are noticed before the UTF-8 check.
  for (std::size_t n = pr::MAGIC_LEN; n < bytes.size(); ++n) {
    auto got = decode_pair_record(std::string_view(bytes).substr(0, n));
    ASSERT_FALSE(got) << "cut at " << n;
    EXPECT_EQ(got.error(), "truncated") << "cut at " << n;
  }
}

TEST(PairSessionRecord, MalformedRecordsAreRefusedWithTheirReason) {
  const std::string good = encode_pair_record(fresh_session());
  // The first text follows the fixed part directly only because a fresh session has no optional
  // times; each one would move it by 8 bytes. Its length is at 109 and its characters start at
  // 113.
  const std::size_t spake_len_at = pr::FIXED_LEN;
  const std::size_t spake_text_at = spake_len_at + 4;
  // Overwrites bytes in a copy without changing its size, so everything behind the patch stays in
  // place and good serves every row.
  const auto with = [&](std::size_t at, std::string_view bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  // 0x40 and 0x80 are the two bits outside KNOWN_BITS (0x3f). The row with 0x20 turns on the
  // bundle bit of a record that ends after the challenge, so the read of the bundle's length finds
  // nothing.
  const struct {
    const char* why;
    std::string bytes;
    std::string_view reason;
  } cases[] = {
      {"empty", "", "unknown magic"},
      {"another layout's magic", with(0, "TWP2"), "unknown magic"},
      {"a bit no layout defines", with(pr::MAGIC_LEN, "\x40"), "unknown presence bits"},
      {"the top bit", with(pr::MAGIC_LEN, "\x80"), "unknown presence bits"},
      // A bundle announced but not there.
      {"announced field missing", with(pr::MAGIC_LEN, "\x20"), "truncated"},
      {"a length far past the end", with(spake_len_at, "\xff\xff\xff\xff"), "truncated"},
      {"a byte left over", good + '\0', "bytes left over"},
      {"text that is not UTF-8", with(spake_text_at, "\xff"), "text is not UTF-8"},
      {"an overlong UTF-8 form", with(spake_text_at, "\xc0\xaf"), "text is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = decode_pair_record(c.bytes);
    ASSERT_FALSE(got);
    // The exact reason matters: a row refused by some other check would otherwise pass.
    EXPECT_EQ(got.error(), c.reason);
  }
}

TEST(PairSessionRecord, HoldsTheTokenHashesAndNeverTheTokens) {
  // Calls new_session directly because fresh_session drops the created part, which holds the plain
  // tokens needed here.
  auto fresh = core::pair_rules::new_session(core::PairMachineConfig{}, create_params(), 1'700'000'000'000);
  fresh.session.client_auth = client_auth_payload();
  fresh.session.bundle_b64 = BUNDLE;
  const std::string bytes = encode_pair_record(fresh.session);
  for (const std::string& token : {fresh.created.host_token, fresh.created.join_token}) {
    EXPECT_EQ(bytes.find(token), std::string::npos);
    const auto hash = core::PairTokenHash::of(token);
    // Finding each hash shows that the record belongs to these very tokens, so their absence above
    // means something. The size is passed because a hash may contain a zero byte.
    EXPECT_NE(bytes.find(std::string(reinterpret_cast<const char*>(hash.bytes.data()), hash.bytes.size())),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick::relay
