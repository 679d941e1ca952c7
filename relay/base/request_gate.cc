/*
 * Checks request headers and base64url fields before a handler uses them. Header checks take the
 * first value, reject unreadable bytes and then trim; extract_token_hash builds on
 * extract_bearer_token. The field checks are layered: decode_nonzero_fixed_key calls
 * decode_b64url_with_bounds, which calls check_b64url_bounds first, so a refusal keeps the same
 * message at each level.
 */
#include "relay/base/request_gate.h"

#include "relay/base/base64url.h"
#include "relay/base/token_hash.h"

#include <sodium/utils.h>

#include <algorithm>

namespace tarnwick::relay {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view ASCII_WHITESPACE = " \t\n\v\f\r";
constexpr std::string_view BEARER_PREFIX = "Bearer ";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(ASCII_WHITESPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(ASCII_WHITESPACE);
  return text.substr(first, last - first + 1);
}

bool readable(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    // Where char is signed, bytes from 0x80 up are negative, so the range is tested on the
    // unsigned value.
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7e) || b == '\t';
  });
}

// The first value of the header `name`, if it is present at all.
std::optional<std::string_view> first_value(const http::fields& headers, std::string_view name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

RelayResult<void> require_protocol_v3(const http::fields& headers) {
  const auto value = first_value(headers, PROTOCOL_HEADER);
  if (!value) return RelayError::bad_request("missing required protocol header x-tarnwick-protocol=3");
  // An unreadable value becomes empty here, so its bytes are not repeated in the message below. "
  // 3 " passes, while "3.0" and "03" are refused.
  const std::string_view version = readable(*value) ? trim(*value) : std::string_view{};
  if (version != "3") {
    return RelayError::bad_request("unsupported protocol version '" + std::string(version) + "', expected 3");
  }
  return {};
}

std::optional<std::string> extract_bearer_token(const http::fields& headers) {
  const auto value = first_value(headers, "authorization");
  // The prefix is compared before trimming and with regard to case, so "bearer abc" is refused.
  // "Bearer   abc" passes and gives "abc", because the extra spaces belong to the trimmed rest.
  if (!value || !readable(*value) || !value->starts_with(BEARER_PREFIX)) return std::nullopt;
  const auto token = trim(value->substr(BEARER_PREFIX.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> extract_token_hash(const http::fields& headers) {
  auto token = extract_bearer_token(headers);
  if (!token) return std::nullopt;
  auto hash = blake3_hex(*token);
  // Wipes the plain token once it is hashed, before the string's memory is released.
  // sodium_memzero is used because a compiler may drop an ordinary memset on memory that is not
  // read again.
  sodium_memzero(token->data(), token->size());
  return hash;
}

RelayResult<void> check_b64url_bounds(std::string_view field, std::string_view text, std::uint64_t min_bytes,
                                      std::uint64_t max_bytes) {
  const auto trimmed = trim(text);
  if (trimmed.empty()) return RelayError::bad_request(std::string(field) + " cannot be empty");
  // Works out the decoded size without producing the bytes, so text outside the bounds is refused
  // before decode_b64url runs. Both bounds are inclusive.
  const auto size = b64url_decoded_size(trimmed);
  if (!size) return RelayError::bad_request("invalid " + std::string(field) + ": " + size.error());
  const std::uint64_t n = *size;
  if (n < min_bytes || n > max_bytes) {
    return RelayError::bad_request(std::string(field) + " must decode to " + std::to_string(min_bytes) +
                                   "..=" + std::to_string(max_bytes) + " bytes");
  }
  return {};
}

RelayResult<std::vector<std::uint8_t>> decode_b64url_with_bounds(std::string_view field, std::string_view text,
                                                                 std::uint64_t min_bytes, std::uint64_t max_bytes) {
  if (auto checked = check_b64url_bounds(field, text, min_bytes, max_bytes); !checked) return checked.error();
  // The check returns no text, so the same trim is applied again before decoding.
  auto decoded = decode_b64url(trim(text));
  if (!decoded) return RelayError::bad_request("invalid " + std::string(field) + ": " + decoded.error());
  return std::move(*decoded);
}

RelayResult<std::array<std::uint8_t, 32>> decode_nonzero_fixed_key(std::string_view field, std::string_view text) {
  // Equal bounds guarantee exactly 32 bytes, which is what makes the copy into the fixed array
  // below fit.
  auto decoded = decode_b64url_with_bounds(field, text, 32, 32);
  if (!decoded) return decoded.error();
  std::array<std::uint8_t, 32> key{};
  std::ranges::copy(*decoded, key.begin());
  // The vector's copy of the key is wiped after the bytes are copied and before the zero test, so
  // it is cleared on both ways out.
  sodium_memzero(decoded->data(), decoded->size());
  if (sodium_is_zero(key.data(), key.size())) {
    return RelayError::bad_request(std::string(field) + " must not be all-zero");
  }
  return key;
}

}  // namespace tarnwick::relay
