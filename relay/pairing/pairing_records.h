// The request bodies of the pairing endpoints and their JSON reading.
//
// Input rules (the same as the sync records'): object form with keys in any
// order (unknown keys ignored, a known key twice refused, null never allowed)
// or array form with the field values in table order; every field is
// required; integers are u64 with no sign, fraction, exponent or quotes;
// UUIDs are strings in any form http::parse_uuid accepts. Strings are kept
// exactly as they decode from JSON, surrounding whitespace included: the
// shape of the _b64 fields is checked later by the handlers (pairing_fields.h).
// The first fault in reading order is reported with its path, line and column
// (JsonRejection::Kind::Syntax for grammar faults, Kind::Data for the rest).
#pragma once

#include "core/pair/pair_records.h"
#include "http/json_body.h"
#include "http/uuid.h"

#include <boost/system/result.hpp>
#include <boost/uuid/uuid.hpp>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace tarnwick::relay {

// The HTTP layer and the pairing machine use different UUID types for the
// same 16 bytes.
inline boost::uuids::uuid to_machine_uuid(const http::Uuid& id) {
  boost::uuids::uuid out{};
  std::copy(id.bytes.begin(), id.bytes.end(), out.begin());
  return out;
}
inline http::Uuid to_http_uuid(const boost::uuids::uuid& id) {
  http::Uuid out;
  std::copy(id.begin(), id.end(), out.bytes.begin());
  return out;
}

// POST /pair/sessions
struct PairSessionCreateRequest {
  http::Uuid vault_id;
  http::Uuid host_device_id;
  std::string host_spake_msg_b64;
  std::string challenge_b64;
  std::uint64_t ttl_ms = 0;  // requested lifetime; the machine bounds it

  static boost::system::result<PairSessionCreateRequest, http::JsonRejection> from_json(
      simdjson::padded_string_view body);
  friend bool operator==(const PairSessionCreateRequest&, const PairSessionCreateRequest&) = default;
};

// POST /pair/sessions/{session_id}/client-auth; the payload is the core
// library's record, read with the same rules.
struct PairClientAuthSubmitRequest {
  core::PairClientAuthPayload client_auth;

  static boost::system::result<PairClientAuthSubmitRequest, http::JsonRejection> from_json(
      simdjson::padded_string_view body);
  friend bool operator==(const PairClientAuthSubmitRequest&, const PairClientAuthSubmitRequest&) = default;
};

// POST /pair/sessions/{session_id}/confirm: true accepts the SAS, false
// rejects the session.
struct PairConfirmRequest {
  bool accepted = false;

  static boost::system::result<PairConfirmRequest, http::JsonRejection> from_json(simdjson::padded_string_view body);
  friend bool operator==(const PairConfirmRequest&, const PairConfirmRequest&) = default;
};

// POST /pair/sessions/{session_id}/bundle
struct PairBundleUploadRequest {
  std::string bundle_b64;

  static boost::system::result<PairBundleUploadRequest, http::JsonRejection> from_json(
      simdjson::padded_string_view body);
  friend bool operator==(const PairBundleUploadRequest&, const PairBundleUploadRequest&) = default;
};

}  // namespace tarnwick::relay
