// The pairing bodies' decoders (pairing_records.h) and the shape checks of
// their base64url fields (pairing_fields.h).
//
// Input: a selector byte (session create, client auth, confirm, bundle), then
// the body.
//
// Besides the checks of every body decoder (json_fuzz_support.h): the strings
// kept are UTF-8; an accepted record comes back unchanged from its object and
// array forms written here; and check_fields accepts it exactly when every
// base64url field, trimmed, decodes to a length within its bounds and no key
// is all zeros.
#include "fuzz/json_fuzz_support.h"
#include "relay/base/base64url.h"
#include "relay/pairing/pairing_fields.h"
#include "relay/pairing/pairing_records.h"

#include <boost/uuid/uuid_io.hpp>

using namespace tarnwick;
using namespace tarnwick::relay;
using namespace tarnwick::relay::fuzz;

namespace {

// One record's fields, as keys and JSON values, written in both forms.
struct Fields {
  // Values are finished JSON text, pasted in as they stand. The order of insertion matters, since
  // array() writes values without their keys.
  std::vector<std::pair<std::string_view, std::string>> fields;
  // Returns an lvalue reference so calls chain; `return Fields{}.string(...)` in the fields_of
  // overloads therefore copies the result before the temporary dies.
  Fields& string(std::string_view key, std::string_view value) {
    std::string v;
    put_string(v, value);
    fields.emplace_back(key, std::move(v));
    return *this;
  }
  // The value must already be valid JSON, such as a number, `true` or a nested object, because
  // nothing here quotes or escapes it.
  Fields& raw(std::string_view key, std::string value) {
    fields.emplace_back(key, std::move(value));
    return *this;
  }
  Fields& uuid(std::string_view key, const boost::uuids::uuid& id) { return string(key, boost::uuids::to_string(id)); }
  std::string object() const {
    std::string out = "{";
    for (const auto& [key, value] : fields) {
      // A length above 1 means a field already follows the opening brace, so the first gets no
      // comma and an empty list gives `{}`.
      if (out.size() > 1) out += ',';
      put_string(out, key);
      out += ':' + value;
    }
    return out + "}";
  }
  std::string array() const {
    std::string out = "[";
    for (const auto& [key, value] : fields) {
      if (out.size() > 1) out += ',';
      out += value;
    }
    return out + "]";
  }
};

// The order of these calls is the positional order that from_json must read in array form;
// swapping two of them breaks the array check in run().
Fields fields_of(const PairSessionCreateRequest& r) {
  return Fields{}
      .string("vault_id", r.vault_id.to_string())
      .string("host_device_id", r.host_device_id.to_string())
      .string("host_spake_msg_b64", r.host_spake_msg_b64)
      .string("challenge_b64", r.challenge_b64)
      .raw("ttl_ms", std::to_string(r.ttl_ms));
}
Fields fields_of(const core::PairClientAuthPayload& p) {
  return Fields{}
      .string("client_spake_msg_b64", p.client_spake_msg_b64)
      .uuid("device_id", p.device_id)
      .string("exchange_key_b64", p.exchange_key_b64)
      .string("signing_key_b64", p.signing_key_b64)
      .string("proof_signature_b64", p.proof_signature_b64);
}
Fields fields_of(const PairClientAuthSubmitRequest& r) {
  // The payload is nested as an object even when the outer record is written as an array, giving
  // `[{"client_spake_msg_b64":...}]`.
  return Fields{}.raw("client_auth", fields_of(r.client_auth).object());
}
Fields fields_of(const PairConfirmRequest& r) { return Fields{}.raw("accepted", r.accepted ? "true" : "false"); }
Fields fields_of(const PairBundleUploadRequest& r) { return Fields{}.string("bundle_b64", r.bundle_b64); }

// The views point into the record, so it must outlive the list. The ids are left out here and are
// covered only by the round trip in run().
std::vector<std::string_view> strings_of(const PairSessionCreateRequest& r) {
  return {r.host_spake_msg_b64, r.challenge_b64};
}
std::vector<std::string_view> strings_of(const PairClientAuthSubmitRequest& r) {
  const auto& p = r.client_auth;
  return {p.client_spake_msg_b64, p.exchange_key_b64, p.signing_key_b64, p.proof_signature_b64};
}
std::vector<std::string_view> strings_of(const PairConfirmRequest&) { return {}; }
std::vector<std::string_view> strings_of(const PairBundleUploadRequest& r) { return {r.bundle_b64}; }

std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(SPACE);
  // With nothing but whitespace, first is npos and substr would throw, so this returns early.
  // Otherwise " ab\n" gives first 1 and last 2, hence length 2.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// A field's verdict, computed from the decoder alone.
bool fits(std::string_view text, std::size_t min, std::size_t max) {
  const std::string_view t = trim(text);
  // Blank text is refused before decoding, whatever the minimum length is.
  if (t.empty()) return false;
  const auto bytes = decode_b64url(t);
  // Both bounds are inclusive, so passing the same number twice demands an exact length.
  return bytes && bytes->size() >= min && bytes->size() <= max;
}
bool nonzero_key(std::string_view text) {
  // This also guarantees that the second decode below, of the same trimmed text, holds a value to
  // dereference.
  if (!fits(text, 32, 32)) return false;
  const auto bytes = decode_b64url(trim(text));
  return std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; });
}

void check_shape(const PairSessionCreateRequest& r) {
  const bool expected = fits(r.host_spake_msg_b64, PAIR_SPAKE_MSG_MIN_BYTES, PAIR_SPAKE_MSG_MAX_BYTES) &&
                        fits(r.challenge_b64, PAIR_CHALLENGE_BYTES, PAIR_CHALLENGE_BYTES);
  const auto checked = check_fields(r);
  // Compares the verdicts both ways: a bad field let through fails here, and so does a good one
  // refused.
  FUZZ_CHECK(checked.has_value() == expected);
  if (!checked) FUZZ_CHECK(checked.error().kind == RelayErrorKind::BadRequest);
}
void check_shape(const PairClientAuthSubmitRequest& r) {
  const auto& p = r.client_auth;
  const bool expected = fits(p.client_spake_msg_b64, PAIR_SPAKE_MSG_MIN_BYTES, PAIR_SPAKE_MSG_MAX_BYTES) &&
                        nonzero_key(p.exchange_key_b64) && nonzero_key(p.signing_key_b64) &&
                        fits(p.proof_signature_b64, PAIR_PROOF_SIGNATURE_BYTES, PAIR_PROOF_SIGNATURE_BYTES);
  const auto checked = check_fields(p);
  FUZZ_CHECK(checked.has_value() == expected);
  if (!checked) FUZZ_CHECK(checked.error().kind == RelayErrorKind::BadRequest);
}
// Confirm has no base64url field; the empty overload lets run() compile for this type.
void check_shape(const PairConfirmRequest&) {}
void check_shape(const PairBundleUploadRequest& r) {
  const auto checked = check_fields(r);
  FUZZ_CHECK(checked.has_value() == fits(r.bundle_b64, PAIR_BUNDLE_MIN_BYTES, PAIR_BUNDLE_MAX_BYTES));
}

template <class R>
void run(std::string_view text) {
  auto decode = [](simdjson::padded_string_view body) { return R::from_json(body); };
  const auto record = decode_body<R>(text, decode);
  // A refused body has no record to compare.
  if (!record) return;
  for (std::string_view s : strings_of(*record)) FUZZ_CHECK(http::is_utf8(s));
  const Fields fields = fields_of(*record);
  const auto object = decode_written<R>(fields.object(), decode);
  FUZZ_CHECK(object && *object == *record);
  const auto array = decode_written<R>(fields.array(), decode);
  FUZZ_CHECK(array && *array == *record);
  // A body may decode and still fail the field checks, so this compares verdicts and does not
  // demand success.
  check_shape(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a selector byte, data[0] would read past the input and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::string_view text = as_text(data + 1, size - 1);
  // The remainder maps every byte to a decoder, for example 6 % 4 = 2 runs confirm. Renumbering
  // the cases changes what saved inputs exercise.
  switch (data[0] % 4) {
    case 0: run<PairSessionCreateRequest>(text); break;
    case 1: run<PairClientAuthSubmitRequest>(text); break;
    case 2: run<PairConfirmRequest>(text); break;
    case 3: run<PairBundleUploadRequest>(text); break;
  }
  return 0;
}
