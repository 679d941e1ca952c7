#include "relay/pairing/pairing_fields.h"

#include "relay/base/request_gate.h"

namespace tarnwick::relay {
namespace {

// Keeps only the verdict: the decoded key is dropped and an error is passed on unchanged.
RelayResult<void> check_key(std::string_view field, std::string_view text) {
  auto decoded = decode_nonzero_fixed_key(field, text);
  if (!decoded) return decoded.error();
  return {};
}

}  // namespace

RelayResult<void> check_fields(const PairSessionCreateRequest& request) {
  if (auto r = check_b64url_bounds("host_spake_msg_b64", request.host_spake_msg_b64, PAIR_SPAKE_MSG_MIN_BYTES,
                                   PAIR_SPAKE_MSG_MAX_BYTES);
      !r) {
    return r;
  }
  return check_b64url_bounds("challenge_b64", request.challenge_b64, PAIR_CHALLENGE_BYTES, PAIR_CHALLENGE_BYTES);
}

RelayResult<void> check_fields(const core::PairClientAuthPayload& payload) {
  if (auto r = check_b64url_bounds("client_spake_msg_b64", payload.client_spake_msg_b64, PAIR_SPAKE_MSG_MIN_BYTES,
                                   PAIR_SPAKE_MSG_MAX_BYTES);
      !r) {
    return r;
  }
  if (auto r = check_key("exchange_key_b64", payload.exchange_key_b64); !r) return r;
  if (auto r = check_key("signing_key_b64", payload.signing_key_b64); !r) return r;
  return check_b64url_bounds("proof_signature_b64", payload.proof_signature_b64, PAIR_PROOF_SIGNATURE_BYTES,
                             PAIR_PROOF_SIGNATURE_BYTES);
}

RelayResult<void> check_fields(const PairBundleUploadRequest& request) {
  return check_b64url_bounds("bundle_b64", request.bundle_b64, PAIR_BUNDLE_MIN_BYTES, PAIR_BUNDLE_MAX_BYTES);
}

}  // namespace tarnwick::relay
