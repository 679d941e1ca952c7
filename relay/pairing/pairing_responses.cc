/*
 * Builds the JSON reply bodies by appending to a string, and turns pairing errors into relay
 * errors. Apart from the fixed acknowledgement texts, a builder starts with an opening brace, adds
 * its members in wire order through the append helpers and closes the brace itself. The helpers
 * keep no state of their own: the comma between members is decided from the length of the string
 * so far.
 */
#include "relay/pairing/pairing_responses.h"

#include "relay/base/json_writer.h"
#include "relay/pairing/pairing_records.h"

#include <fmt/format.h>

namespace tarnwick::relay {
namespace {

// The length test works only if `out` began as a lone brace, so a nested object needs a string of
// its own. Keys go in unescaped and must be plain literals.
void append_key(std::string& out, std::string_view key) {
  out += out.size() == 1 ? "\"" : ",\"";  // `out` holds just the opening brace before the first key
  out += key;
  out += "\":";
}

void append_string_member(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  append_json_string(out, value);
}

// The id needs no JSON escaping, as its text is hex digits and hyphens.
void append_uuid_member(std::string& out, std::string_view key, const boost::uuids::uuid& id) {
  append_key(out, key);
  out += '"';
  out += to_http_uuid(id).to_string();
  out += '"';
}

// Written as a bare decimal number over the full 64-bit range, so 2^64 - 1 comes out as
// 18446744073709551615 with no rounding.
void append_u64_member(std::string& out, std::string_view key, std::uint64_t value) {
  append_key(out, key);
  fmt::format_to(std::back_inserter(out), "{}", value);
}

void append_bool_member(std::string& out, std::string_view key, bool value) {
  append_key(out, key);
  out += value ? "true" : "false";
}

// {"client_spake_msg_b64","device_id","exchange_key_b64","signing_key_b64","proof_signature_b64"}
std::string client_auth_payload_json(const core::PairClientAuthPayload& payload) {
  std::string out = "{";
  append_string_member(out, "client_spake_msg_b64", payload.client_spake_msg_b64);
  append_uuid_member(out, "device_id", payload.device_id);
  append_string_member(out, "exchange_key_b64", payload.exchange_key_b64);
  append_string_member(out, "signing_key_b64", payload.signing_key_b64);
  append_string_member(out, "proof_signature_b64", payload.proof_signature_b64);
  out += '}';
  return out;
}

std::string_view bundle_status_text(core::PairBundleStatus::Kind kind) {
  using Kind = core::PairBundleStatus::Kind;
  switch (kind) {
    case Kind::Waiting: return "waiting";
    case Kind::Ready: return "ready";
    case Kind::Consumed: return "consumed";
    case Kind::Rejected: return "rejected";
    case Kind::Expired: return "expired";
  }
  // Reached only by a value outside the enumerators; leaving out a default lets the compiler warn
  // when a new kind has no case.
  return "expired";
}

}  // namespace

RelayError to_relay_error(const core::PairError& error) {
  switch (error.kind) {
    case core::PairErrorKind::Unauthorized: return RelayError::unauthorized();
    case core::PairErrorKind::CapacityExceeded: return RelayError::too_many_requests(error.text);
    // A kind added later lands here and becomes a 400 until it gets a case of its own.
    default: return RelayError::bad_request(core::to_string(error));
  }
}

std::string create_response_json(const core::PairSessionCreated& created) {
  std::string out = "{";
  append_uuid_member(out, "session_id", created.session_id);
  append_string_member(out, "host_token", created.host_token);
  append_string_member(out, "join_token", created.join_token);
  append_u64_member(out, "expires_at_ms", created.expires_at_ms);
  out += '}';
  return out;
}

std::string join_info_json(const core::PairJoinInfo& info) {
  std::string out = "{";
  append_uuid_member(out, "vault_id", info.vault_id);
  append_uuid_member(out, "host_device_id", info.host_device_id);
  append_string_member(out, "host_spake_msg_b64", info.host_spake_msg_b64);
  append_string_member(out, "challenge_b64", info.challenge_b64);
  append_u64_member(out, "expires_at_ms", info.expires_at_ms);
  out += '}';
  return out;
}

std::string client_auth_poll_json(const core::PairClientAuthStatus& status) {
  std::string out = "{";
  // Taken from the same optional as the member below, so true and a present client_auth go
  // together.
  append_bool_member(out, "ready", status.client_auth.has_value());
  if (status.client_auth) {
    append_key(out, "client_auth");
    out += client_auth_payload_json(*status.client_auth);
  }
  append_bool_member(out, "host_confirmed", status.host_confirmed);
  append_bool_member(out, "join_confirmed", status.join_confirmed);
  append_bool_member(out, "rejected", status.rejected);
  out += '}';
  return out;
}

std::string ack_json(bool accepted) { return accepted ? "{\"accepted\":true}" : "{\"accepted\":false}"; }

std::string bundle_poll_json(const core::PairBundleStatus& status) {
  const bool ready = status.kind == core::PairBundleStatus::Kind::Ready;
  // The text around an unescaped bundle, {"status":"ready","bundle_b64":""}, is 34 characters, so
  // the 48 added below leave 14 for escapes before the string has to grow.
  std::string out;
  // A bundle may be tens of megabytes: reserve once (escapes may still grow it).
  if (ready) out.reserve(status.bundle_b64.size() + 48);
  out += '{';
  append_string_member(out, "status", bundle_status_text(status.kind));
  if (ready) append_string_member(out, "bundle_b64", status.bundle_b64);
  out += '}';
  return out;
}

}  // namespace tarnwick::relay
