#include "relay/pairing/pairing_fields.h"

#include "relay/base/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::relay {
namespace {

// base64url text of `n` bytes, each `fill`.
std::string b64(std::size_t n, std::uint8_t fill = 7) { return encode_b64url(std::vector<std::uint8_t>(n, fill)); }

// base64url text of 32 zero bytes but the last one.
std::string key_with_last(std::uint8_t last) {
  // A key that is zero up to its last byte shows that the all-zero check does not stop early.
  std::vector<std::uint8_t> bytes(32, 0);
  bytes.back() = last;
  return encode_b64url(bytes);
}

std::string outcome(const RelayResult<void>& r) {
  if (r) return "ok";
  // Checked here so that every refusal in the tables must also be a BadRequest, not just carry the
  // right text.
  EXPECT_EQ(r.error().kind, RelayErrorKind::BadRequest);
  return r.error().text;
}

PairSessionCreateRequest create_request(std::string spake, std::string challenge) {
  PairSessionCreateRequest r;
  r.host_spake_msg_b64 = std::move(spake);
  r.challenge_b64 = std::move(challenge);
  return r;
}

// Covers both sides of each bound, the trimming, the order of the two fields and the strictness of
// the alphabet.
TEST(PairingFields, CreateChecksSpakeThenChallengeWithTheirBounds) {
  // The positions in the messages count symbols of the text. 16 bytes are 128 bits and encode to
  // 22 symbols, 0 to 21, so the first "=" of the added padding is at 22; the "+" replaces the
  // first symbol, hence 0.
  const struct {
    const char* why;
    PairSessionCreateRequest request;
    std::string expected;
  } cases[] = {
      {"smallest spake", create_request(b64(16), b64(32)), "ok"},
      {"largest spake", create_request(b64(512), b64(32)), "ok"},
      {"surrounding whitespace is trimmed for the check", create_request(" \n" + b64(16) + "\t ", " " + b64(32)), "ok"},
      {"spake one byte short", create_request(b64(15), b64(32)), "host_spake_msg_b64 must decode to 16..=512 bytes"},
      {"spake one byte long", create_request(b64(513), b64(32)), "host_spake_msg_b64 must decode to 16..=512 bytes"},
      {"challenge 31 bytes", create_request(b64(16), b64(31)), "challenge_b64 must decode to 32..=32 bytes"},
      {"challenge 33 bytes", create_request(b64(16), b64(33)), "challenge_b64 must decode to 32..=32 bytes"},
      {"all-zero challenge is fine", create_request(b64(16), b64(32, 0)), "ok"},
      {"spake checked first", create_request("", b64(31)), "host_spake_msg_b64 cannot be empty"},
      {"blank spake", create_request("  ", b64(32)), "host_spake_msg_b64 cannot be empty"},
      {"padding refused", create_request(b64(16) + "==", b64(32)), "invalid host_spake_msg_b64: invalid symbol at 22"},
      {"standard alphabet refused", create_request(b64(16), "+" + b64(32).substr(1)),
       "invalid challenge_b64: invalid symbol at 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome(check_fields(c.request)), c.expected);
  }
}

TEST(PairingFields, ClientAuthChecksEachFieldInOrder) {
  const core::PairClientAuthPayload good{
      .client_spake_msg_b64 = b64(16),
      .device_id = {},
      .exchange_key_b64 = b64(32),
      .signing_key_b64 = b64(32),
      .proof_signature_b64 = b64(64),
  };
  auto with = [&](auto field, std::string value) {
    core::PairClientAuthPayload p = good;
    p.*field = std::move(value);
    return p;
  };
  using P = core::PairClientAuthPayload;
  const struct {
    const char* why;
    core::PairClientAuthPayload payload;
    std::string expected;
  } cases[] = {
      {"all valid", good, "ok"},
      {"largest spake", with(&P::client_spake_msg_b64, b64(512)), "ok"},
      {"spake 15 bytes", with(&P::client_spake_msg_b64, b64(15)), "client_spake_msg_b64 must decode to 16..=512 bytes"},
      {"spake 513 bytes", with(&P::client_spake_msg_b64, b64(513)),
       "client_spake_msg_b64 must decode to 16..=512 bytes"},
      {"exchange key all zero", with(&P::exchange_key_b64, b64(32, 0)), "exchange_key_b64 must not be all-zero"},
      {"exchange key with one non-zero byte", with(&P::exchange_key_b64, key_with_last(1)), "ok"},
      {"exchange key 31 bytes", with(&P::exchange_key_b64, b64(31)), "exchange_key_b64 must decode to 32..=32 bytes"},
      {"signing key all zero", with(&P::signing_key_b64, b64(32, 0)), "signing_key_b64 must not be all-zero"},
      {"signing key 33 bytes", with(&P::signing_key_b64, b64(33)), "signing_key_b64 must decode to 32..=32 bytes"},
      {"signature 63 bytes", with(&P::proof_signature_b64, b64(63)),
       "proof_signature_b64 must decode to 64..=64 bytes"},
      {"signature 65 bytes", with(&P::proof_signature_b64, b64(65)),
       "proof_signature_b64 must decode to 64..=64 bytes"},
      {"signature with a lone final symbol", with(&P::proof_signature_b64, b64(64) + "AAA"),
       "invalid proof_signature_b64: invalid length at 88"},
      {"empty signing key", with(&P::signing_key_b64, ""), "signing_key_b64 cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome(check_fields(c.payload)), c.expected);
  }

  // The first failing field in order wins.
  core::PairClientAuthPayload all_bad{.client_spake_msg_b64 = b64(1),
                                      .device_id = {},
                                      .exchange_key_b64 = b64(32, 0),
                                      .signing_key_b64 = b64(32, 0),
                                      .proof_signature_b64 = b64(1)};
  const char* order[] = {"client_spake_msg_b64 must decode to 16..=512 bytes", "exchange_key_b64 must not be all-zero",
                         "signing_key_b64 must not be all-zero", "proof_signature_b64 must decode to 64..=64 bytes"};
  EXPECT_EQ(outcome(check_fields(all_bad)), order[0]);
  all_bad.client_spake_msg_b64 = b64(16);
  EXPECT_EQ(outcome(check_fields(all_bad)), order[1]);
  all_bad.exchange_key_b64 = b64(32);
  EXPECT_EQ(outcome(check_fields(all_bad)), order[2]);
  all_bad.signing_key_b64 = b64(32);
  EXPECT_EQ(outcome(check_fields(all_bad)), order[3]);
}

TEST(PairingFields, BundleBounds) {
  // "AB" is 12 bits for one byte, which leaves 4 bits over; B is 1, so those bits are 0001 and not
  // zero, and the error points at index 1.
  const struct {
    const char* why;
    std::string bundle;
    std::string expected;
  } cases[] = {
      {"one byte", b64(1), "ok"},
      {"largest bundle", b64(PAIR_BUNDLE_MAX_BYTES), "ok"},
      {"one byte too many", b64(PAIR_BUNDLE_MAX_BYTES + 1), "bundle_b64 must decode to 1..=52428800 bytes"},
      {"empty", "", "bundle_b64 cannot be empty"},
      {"non-zero trailing bits", "AB", "invalid bundle_b64: non-zero trailing bits at 1"},
  };
  // The two largest texts are about 70 million symbols each, since 52428800 bytes encode to
  // 69905067, and each row's text is copied again into its request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome(check_fields(PairBundleUploadRequest{c.bundle})), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick::relay
