// Strict base64url (RFC 4648 §5) without padding: alphabet A-Z a-z 0-9 - _,
// no "=", no whitespace, and the unused low bits of the final symbol must be
// zero, so every byte string has exactly one accepted text.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::relay {

// Decodes `text` as it is (callers trim). Faults are checked in this order and
// described with a zero-based position in `text`:
//   "invalid length at N"          length % 4 == 1; N is the length rounded down to a multiple of 4
//   "invalid symbol at N"          N is the first character outside the alphabet ("=" included)
//   "non-zero trailing bits at N"  N is the final symbol, whose unused bits are not zero
// The empty text decodes to no bytes.
boost::system::result<std::vector<std::uint8_t>, std::string> decode_b64url(std::string_view text);

// The checks of decode_b64url without decoding: the length the text decodes
// to, or the same fault.
boost::system::result<std::size_t, std::string> b64url_decoded_size(std::string_view text);

std::string encode_b64url(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::relay
