// Reply bodies of the pairing endpoints and the one conversion of machine
// errors into RelayError. Bodies are compact JSON with members in a fixed
// order; an absent member is left out, never written as null. Strings are
// written exactly as the machine holds them (escaped for JSON only).
#pragma once

#include "core/pair/pair_error.h"
#include "core/pair/pair_records.h"
#include "relay/base/relay_error.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarnwick::relay {

// Unauthorized -> RelayError::Unauthorized (401); CapacityExceeded ->
// TooManyRequests with its own text (429); every other kind -> BadRequest
// with the kind's display text (400).
RelayError to_relay_error(const core::PairError& error);

// A machine result as the pairing stores return it: its value, or its error
// through to_relay_error.
template <class T>
RelayResult<T> relay_result(core::PairResult<T> r) {
  if (!r) return to_relay_error(r.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// {"session_id","host_token","join_token","expires_at_ms"}
std::string create_response_json(const core::PairSessionCreated& created);

// {"vault_id","host_device_id","host_spake_msg_b64","challenge_b64","expires_at_ms"}
std::string join_info_json(const core::PairJoinInfo& info);

// {"ready", "client_auth" (only when present), "host_confirmed", "join_confirmed", "rejected"}
std::string client_auth_poll_json(const core::PairClientAuthStatus& status);

// {"accepted"}
std::string ack_json(bool accepted);

// {"status", "bundle_b64" (only with "ready")}
std::string bundle_poll_json(const core::PairBundleStatus& status);

}  // namespace tarnwick::relay
