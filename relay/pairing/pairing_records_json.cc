/*
 * Decodes the JSON bodies of the pairing endpoints into request records. Each RecordShape
 * specialization is a table for the generic reader: the key names, how many of them are required,
 * and a read_field that turns a key's index into the matching member. The from_json functions pass
 * the body to json::decode_record with their own type, and the nested client_auth payload goes
 * back through the reader under its own shape. Since read_field knows a field by its index alone,
 * the key list and the switch must change together.
 */
#include "relay/pairing/pairing_records.h"

#include "relay/sync/json_record_reader.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnwick::relay {
namespace {

using json::RecordReader;
using json::Step;

// A UUID in any form http::parse_uuid accepts, as either UUID type.
template <class U>
Step read_uuid(RecordReader& r, RecordReader::Value& v, U& out) {
  return r.read_parsed_string(v, "a UUID string", [&](std::string_view s) -> std::optional<std::string> {
    auto parsed = http::parse_uuid(s);
    if (!parsed) return "UUID parsing failed: " + parsed.error();
    if constexpr (std::is_same_v<U, http::Uuid>) {
      out = *parsed;
    } else {
      // Taken for records of the core library, which hold the boost type; the 16 bytes are copied
      // across unchanged.
      out = to_machine_uuid(*parsed);
    }
    return std::nullopt;
  });
}

}  // namespace

// Record shapes: the key names in table order (all of them required), the
// name used in "invalid length" and "invalid type" texts, and how each field
// is read.
namespace json {

template <>
struct RecordShape<PairSessionCreateRequest> {
  static constexpr std::string_view name = "PairSessionCreateRequest";
  // This order is part of the wire format: the array form is matched by position, and `{}` is
  // reported as missing vault_id, the first entry.
  static constexpr std::array<std::string_view, 5> keys{"vault_id", "host_device_id", "host_spake_msg_b64",
                                                        "challenge_b64", "ttl_ms"};
  static constexpr std::size_t required = keys.size();
  static Step read_field(RecordReader& r, PairSessionCreateRequest& out, std::size_t i, RecordReader::Value& v) {
    switch (i) {
      case 0: return read_uuid(r, v, out.vault_id);
      case 1: return read_uuid(r, v, out.host_device_id);
      case 2: return r.read_string(v, out.host_spake_msg_b64);
      case 3: return r.read_string(v, out.challenge_b64);
      // Index 4, ttl_ms. A sixth key added without its own case would also land here and be read
      // as a number into ttl_ms.
      default: return r.read_u64(v, out.ttl_ms);
    }
  }
};
// Keep this above the shape of PairClientAuthSubmitRequest, whose read_field reads this record: a
// specialization has to be declared before a use that would instantiate the primary template.
template <>
struct RecordShape<core::PairClientAuthPayload> {
  static constexpr std::string_view name = "PairClientAuthPayload";
  static constexpr std::array<std::string_view, 5> keys{"client_spake_msg_b64", "device_id", "exchange_key_b64",
                                                        "signing_key_b64", "proof_signature_b64"};
  static constexpr std::size_t required = keys.size();
  static Step read_field(RecordReader& r, core::PairClientAuthPayload& out, std::size_t i, RecordReader::Value& v) {
    switch (i) {
      case 0: return r.read_string(v, out.client_spake_msg_b64);
      case 1: return read_uuid(r, v, out.device_id);
      case 2: return r.read_string(v, out.exchange_key_b64);
      case 3: return r.read_string(v, out.signing_key_b64);
      default: return r.read_string(v, out.proof_signature_b64);
    }
  }
};
template <>
struct RecordShape<PairClientAuthSubmitRequest> {
  static constexpr std::string_view name = "PairClientAuthSubmitRequest";
  static constexpr std::array<std::string_view, 1> keys{"client_auth"};
  static constexpr std::size_t required = keys.size();
  static Step read_field(RecordReader& r, PairClientAuthSubmitRequest& out, std::size_t, RecordReader::Value& v) {
    // The payload may choose its own form, so `[[...]]` works as well as an object in an object,
    // and its faults carry the outer key as a path prefix.
    return r.read_record(v, out.client_auth);
  }
};
template <>
struct RecordShape<PairConfirmRequest> {
  static constexpr std::string_view name = "PairConfirmRequest";
  static constexpr std::array<std::string_view, 1> keys{"accepted"};
  static constexpr std::size_t required = keys.size();
  static Step read_field(RecordReader& r, PairConfirmRequest& out, std::size_t, RecordReader::Value& v) {
    return r.read_bool(v, out.accepted);
  }
};
template <>
struct RecordShape<PairBundleUploadRequest> {
  static constexpr std::string_view name = "PairBundleUploadRequest";
  static constexpr std::array<std::string_view, 1> keys{"bundle_b64"};
  static constexpr std::size_t required = keys.size();
  static Step read_field(RecordReader& r, PairBundleUploadRequest& out, std::size_t, RecordReader::Value& v) {
    return r.read_string(v, out.bundle_b64);
  }
};

}  // namespace json

// The returned record owns its strings, so it stays valid after the body's buffer is gone.
boost::system::result<PairSessionCreateRequest, http::JsonRejection> PairSessionCreateRequest::from_json(
    simdjson::padded_string_view body) {
  return json::decode_record<PairSessionCreateRequest>(body);
}

boost::system::result<PairClientAuthSubmitRequest, http::JsonRejection> PairClientAuthSubmitRequest::from_json(
    simdjson::padded_string_view body) {
  return json::decode_record<PairClientAuthSubmitRequest>(body);
}

boost::system::result<PairConfirmRequest, http::JsonRejection> PairConfirmRequest::from_json(
    simdjson::padded_string_view body) {
  return json::decode_record<PairConfirmRequest>(body);
}

boost::system::result<PairBundleUploadRequest, http::JsonRejection> PairBundleUploadRequest::from_json(
    simdjson::padded_string_view body) {
  return json::decode_record<PairBundleUploadRequest>(body);
}

}  // namespace tarnwick::relay
