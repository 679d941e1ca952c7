/*
 * Pins down the wire format and the error mapping by comparing whole strings, so a changed member
 * order, a stray space or a different escape fails a case. Both tests are tables: an entry holds
 * an input or a finished body beside its expected result, and a loop compares them under a trace
 * that names the entry.
 */
#include "relay/pairing/pairing_responses.h"

#include "relay/pairing/pairing_records.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::relay {
namespace {

// Goes from text through the HTTP id type to the machine's uuid. The parse result is dereferenced
// unchecked, so `text` must be a valid uuid.
boost::uuids::uuid id(std::string_view text) { return to_machine_uuid(*http::parse_uuid(text)); }

TEST(PairingErrors, EveryKindMapsToItsStatusAndClientText) {
  // The two capacity rows differ only in text, which shows that the text passes through unchanged;
  // the rows with status 400 expect the display text of their kind.
  const struct {
    core::PairError error;
    unsigned status;
    const char* client_text;
  } cases[] = {
      {core::PairError::unauthorized(), 401, "missing or invalid auth token"},
      {core::PairError::capacity_exceeded("pair session capacity reached (max=2048); retry later"), 429,
       "pair session capacity reached (max=2048); retry later"},
      {core::PairError::capacity_exceeded("too many active pair sessions for vault (max=64)"), 429,
       "too many active pair sessions for vault (max=64)"},
      {core::PairError::not_found(), 400, "pair session not found or expired"},
      {core::PairError::expired(), 400, "pair session expired"},
      {core::PairError::already_consumed(), 400, "pair session already consumed"},
      {core::PairError::rejected(), 400, "pair session rejected"},
      {core::PairError::client_auth_already_submitted(), 400,
       "pair client auth already submitted; create a new session to retry join"},
      {core::PairError::bundle_already_uploaded(), 400, "pair bundle already uploaded"},
      {core::PairError::confirmation_pending(), 400, "pair SAS confirmation pending"},
      {core::PairError::client_auth_not_submitted(), 400, "pair client auth not submitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::kind_name(c.error.kind));
    const RelayError mapped = to_relay_error(c.error);
    EXPECT_EQ(status_of(mapped.kind), c.status);
    EXPECT_EQ(client_text(mapped), c.client_text);
  }
}

TEST(PairingResponses, MembersInOrderCompactAndExact) {
  // These values exercise the writer: the leading space has to survive, the newline and the quote
  // have to be escaped, and the capital A in the id has to come out in lower case.
  const core::PairClientAuthPayload payload{
      .client_spake_msg_b64 = " c\n",
      .device_id = id("99999999-8888-4777-A666-555555555555"),
      .exchange_key_b64 = "x",
      .signing_key_b64 = "s\"",
      .proof_signature_b64 = "p",
  };
  // In a raw string \n is a backslash and an n, the escaped form of the real newline in the
  // payload.
  const std::string payload_json =
      R"({"client_spake_msg_b64":" c\n","device_id":"99999999-8888-4777-a666-555555555555","exchange_key_b64":"x","signing_key_b64":"s\"","proof_signature_b64":"p"})";
  // `got` is filled while the table is built, so the bodies exist before the first comparison. The
  // create row uses the largest 64-bit expiry, and the two poll rows cover client_auth left out
  // and present.
  const struct {
    const char* why;
    std::string got;
    std::string expected;
  } cases[] = {
      {"create", create_response_json({id("0d97a0fd-1c0f-4005-b985-f0e307508f02"), "h", "j", 18446744073709551615ULL}),
       R"({"session_id":"0d97a0fd-1c0f-4005-b985-f0e307508f02","host_token":"h","join_token":"j","expires_at_ms":18446744073709551615})"},
      {"join info",
       join_info_json({id("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"), id("11111111-2222-4333-8444-555555555555"),
                       "  spake ", "chal\t", 1700000300000}),
       R"({"vault_id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","host_device_id":"11111111-2222-4333-8444-555555555555","host_spake_msg_b64":"  spake ","challenge_b64":"chal\t","expires_at_ms":1700000300000})"},
      {"poll before client auth: no client_auth key", client_auth_poll_json({std::nullopt, true, false, false}),
       R"({"ready":false,"host_confirmed":true,"join_confirmed":false,"rejected":false})"},
      {"poll after client auth", client_auth_poll_json({payload, false, true, true}),
       R"({"ready":true,"client_auth":)" + payload_json +
           R"(,"host_confirmed":false,"join_confirmed":true,"rejected":true})"},
      {"ack true", ack_json(true), R"({"accepted":true})"},
      {"ack false", ack_json(false), R"({"accepted":false})"},
      {"waiting", bundle_poll_json(core::PairBundleStatus::waiting()), R"({"status":"waiting"})"},
      {"ready", bundle_poll_json(core::PairBundleStatus::ready(" b ")), R"({"status":"ready","bundle_b64":" b "})"},
      {"consumed", bundle_poll_json(core::PairBundleStatus::consumed()), R"({"status":"consumed"})"},
      {"rejected", bundle_poll_json(core::PairBundleStatus::rejected()), R"({"status":"rejected"})"},
      {"expired", bundle_poll_json(core::PairBundleStatus::expired()), R"({"status":"expired"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.got, c.expected);
  }
}

}  // namespace
}  // namespace tarnwick::relay
