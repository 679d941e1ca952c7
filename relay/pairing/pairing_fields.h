// Shape checks of the pairing bodies' base64url fields, run by the handlers
// after the token check and before the machine is called. Each check decodes
// the trimmed text, compares the byte count with its bounds and drops the
// bytes; the field keeps the text exactly as received. The first failing
// field, in the order below, gives its request gate message (request_gate.h).
#pragma once

#include "core/pair/pair_records.h"
#include "relay/base/relay_error.h"
#include "relay/pairing/pairing_records.h"

#include <cstdint>

namespace tarnwick::relay {

inline constexpr std::uint64_t PAIR_SPAKE_MSG_MIN_BYTES = 16;
inline constexpr std::uint64_t PAIR_SPAKE_MSG_MAX_BYTES = 512;
inline constexpr std::uint64_t PAIR_CHALLENGE_BYTES = 32;
inline constexpr std::uint64_t PAIR_PROOF_SIGNATURE_BYTES = 64;
inline constexpr std::uint64_t PAIR_BUNDLE_MIN_BYTES = 1;
inline constexpr std::uint64_t PAIR_BUNDLE_MAX_BYTES = 52428800;

// host_spake_msg_b64 (16..=512 bytes), then challenge_b64 (32).
RelayResult<void> check_fields(const PairSessionCreateRequest& request);

// client_spake_msg_b64 (16..=512), exchange_key_b64 and signing_key_b64 (32,
// not all zero), proof_signature_b64 (64).
RelayResult<void> check_fields(const core::PairClientAuthPayload& payload);

// bundle_b64 (1..=52428800 bytes).
RelayResult<void> check_fields(const PairBundleUploadRequest& request);

}  // namespace tarnwick::relay
