// The request gate: stateless checks that every API handler except health runs
// before any work: the protocol header, the bearer token and its hash, and the
// shape of base64url body fields. Each returns its result or a BadRequest
// whose text is shown to the client; none has side effects.
//
// Header rules: only the first value of a header counts (header names compare
// without regard to case); a value holding any byte outside visible ASCII
// (0x20..0x7e) and tab is unreadable. "Trim" removes ASCII whitespace.
#pragma once

#include "relay/base/relay_error.h"

#include <boost/beast/http/fields.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::relay {

inline constexpr std::string_view PROTOCOL_HEADER = "x-tarnwick-protocol";

// The trimmed first "x-tarnwick-protocol" value must be exactly "3".
// Absent: "missing required protocol header x-tarnwick-protocol=3".
// Otherwise: "unsupported protocol version '<trimmed value>', expected 3"
// (empty between the quotes for an unreadable value).
RelayResult<void> require_protocol_v3(const boost::beast::http::fields& headers);

// The token of the first "authorization" value, which must start with exactly
// "Bearer " (one space); the rest, trimmed, inner spaces kept, at least one
// character. Absent otherwise; the handler answers an absent token with 401.
std::optional<std::string> extract_bearer_token(const boost::beast::http::fields& headers);

// blake3_hex of the bearer token, or absent with it.
std::optional<std::string> extract_token_hash(const boost::beast::http::fields& headers);

// Trims `text`, decodes it as strict base64url (see base64url.h) and checks
// min_bytes <= decoded length <= max_bytes. Messages, with `field` as given:
//   "<field> cannot be empty"
//   "invalid <field>: <decoder's description>"    e.g. "invalid challenge_b64: invalid symbol at 5"
//   "<field> must decode to <min>..=<max> bytes"
RelayResult<std::vector<std::uint8_t>> decode_b64url_with_bounds(std::string_view field, std::string_view text,
                                                                 std::uint64_t min_bytes, std::uint64_t max_bytes);

// The checks and messages of decode_b64url_with_bounds, without keeping the
// bytes (a field that is only checked need not be decoded).
RelayResult<void> check_b64url_bounds(std::string_view field, std::string_view text, std::uint64_t min_bytes,
                                      std::uint64_t max_bytes);

// decode_b64url_with_bounds with both bounds 32 (its messages pass through),
// then refuses 32 zero bytes: "<field> must not be all-zero".
RelayResult<std::array<std::uint8_t, 32>> decode_nonzero_fixed_key(std::string_view field, std::string_view text);

}  // namespace tarnwick::relay
