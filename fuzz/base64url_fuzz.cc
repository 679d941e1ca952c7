// Strict base64url (base64url.h) and the request gate's checks of base64url
// fields (request_gate.h).
//
// Input: two bound bytes (min, max), then the text, which is also taken as
// bytes to encode.
//
// What must hold: every accepted text is the one spelling of its bytes;
// b64url_decoded_size agrees with decode_b64url, fault for fault; a fault
// names the right position (length rounded down, the first symbol outside
// the alphabet, the final symbol); any bytes come back from their encoding;
// check_b64url_bounds and decode_b64url_with_bounds agree and honour the
// trimming and the bounds; decode_nonzero_fixed_key is the 32-byte bounds
// check plus a refusal of all zeros.
#include "fuzz/fuzz_check.h"
#include "relay/base/base64url.h"
#include "relay/base/request_gate.h"

#include <algorithm>
#include <string>
#include <string_view>

using namespace tarnwick::relay;

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool in_alphabet(char c) { return ALPHABET.find(c) != std::string_view::npos; }

std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

std::size_t position(const std::string& fault, std::string_view what) {
  FUZZ_CHECK(fault.starts_with(what) && fault.substr(what.size()).starts_with(" at "));
  return std::stoul(fault.substr(what.size() + 4));
}

void check_decode(std::string_view text) {
  const auto decoded = decode_b64url(text);
  const auto size = b64url_decoded_size(text);
  FUZZ_CHECK(decoded.has_value() == size.has_value());
  if (decoded) {
    FUZZ_CHECK(decoded->size() == *size);
    FUZZ_CHECK(encode_b64url(*decoded) == text);
    return;
  }
  FUZZ_CHECK(decoded.error() == size.error());
  const std::string& fault = decoded.error();
  const std::size_t n = text.size();
  const std::size_t first_bad = std::find_if_not(text.begin(), text.end(), in_alphabet) - text.begin();
  if (n % 4 == 1) {
    FUZZ_CHECK(position(fault, "invalid length") == n - 1);
  } else if (first_bad < n) {
    FUZZ_CHECK(position(fault, "invalid symbol") == first_bad);
  } else {
    FUZZ_CHECK(n % 4 != 0 && position(fault, "non-zero trailing bits") == n - 1);
  }
}

void check_encode(std::string_view text) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const std::string encoded = encode_b64url(bytes);
  FUZZ_CHECK(encoded.size() == (bytes.size() * 4 + 2) / 3);
  FUZZ_CHECK(std::all_of(encoded.begin(), encoded.end(), in_alphabet));
  const auto back = decode_b64url(encoded);
  FUZZ_CHECK(back && *back == bytes);
}

void check_gate(std::string_view text, std::uint64_t min, std::uint64_t max) {
  const auto checked = check_b64url_bounds("field_b64", text, min, max);
  const auto decoded = decode_b64url_with_bounds("field_b64", text, min, max);
  FUZZ_CHECK(checked.has_value() == decoded.has_value());
  const auto plain = decode_b64url(trim(text));
  if (decoded) {
    FUZZ_CHECK(plain && *plain == *decoded && decoded->size() >= min && decoded->size() <= max);
  } else {
    FUZZ_CHECK(checked.error().kind == RelayErrorKind::BadRequest && checked.error().text == decoded.error().text);
    FUZZ_CHECK(checked.error().text.starts_with("field_b64 ") ||
               checked.error().text.starts_with("invalid field_b64: "));
    FUZZ_CHECK(!plain || trim(text).empty() || plain->size() < min || plain->size() > max);
  }

  const auto key = decode_nonzero_fixed_key("key_b64", text);
  const auto fixed = decode_b64url_with_bounds("key_b64", text, 32, 32);
  if (!fixed) {
    FUZZ_CHECK(!key && key.error().text == fixed.error().text);
  } else if (std::all_of(fixed->begin(), fixed->end(), [](std::uint8_t b) { return b == 0; })) {
    FUZZ_CHECK(!key && key.error().text == "key_b64 must not be all-zero");
  } else {
    FUZZ_CHECK(key && std::equal(key->begin(), key->end(), fixed->begin(), fixed->end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t min = data[0], max = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  check_decode(text);
  check_encode(text);
  check_gate(text, min, max);
  return 0;
}
