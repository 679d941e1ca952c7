#include "relay/base/request_gate.h"

#include "relay/base/base64url.h"
#include "relay/base/token_hash.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace tarnwick::relay {
namespace {

namespace http = boost::beast::http;
using Header = std::pair<std::string_view, std::string_view>;
using Bytes = std::vector<std::uint8_t>;

// Headers in the given order; a name may repeat.
http::fields headers_of(std::initializer_list<Header> list) {
  http::fields f;
  for (const auto& [name, value] : list) f.insert(name, value);
  return f;
}

std::string b64_of_length(std::size_t n, std::uint8_t fill = 0x5a) { return encode_b64url(Bytes(n, fill)); }

TEST(RequireProtocolV3, Table) {
  const std::string missing = "missing required protocol header x-tarnwick-protocol=3";
  const struct {
    const char* why;
    std::initializer_list<Header> headers;
    std::optional<std::string> error;  // absent: accepted
  } cases[] = {
      {"exactly 3", {{"x-tarnwick-protocol", "3"}}, std::nullopt},
      {"spaces and tabs around 3", {{"x-tarnwick-protocol", " 3\t"}}, std::nullopt},
      {"header name in capitals", {{"X-TARNWICK-PROTOCOL", "3"}}, std::nullopt},
      {"missing", {{"authorization", "Bearer t"}}, missing},
      {"no headers at all", {}, missing},
      {"version 2", {{"x-tarnwick-protocol", "2"}}, "unsupported protocol version '2', expected 3"},
      {"empty value", {{"x-tarnwick-protocol", ""}}, "unsupported protocol version '', expected 3"},
      {"leading zero", {{"x-tarnwick-protocol", "03"}}, "unsupported protocol version '03', expected 3"},
      {"decimal", {{"x-tarnwick-protocol", "3.0"}}, "unsupported protocol version '3.0', expected 3"},
      {"letter before", {{"x-tarnwick-protocol", "a3"}}, "unsupported protocol version 'a3', expected 3"},
      {"trimmed value is shown", {{"x-tarnwick-protocol", "  v3 \t"}}, "unsupported protocol version 'v3', expected 3"},
      {"non-ASCII byte makes the value unreadable",
       {{"x-tarnwick-protocol", "3\xc3\xa9"}},
       "unsupported protocol version '', expected 3"},
      {"control byte makes the value unreadable",
       {{"x-tarnwick-protocol", "3\x01"}},
       "unsupported protocol version '', expected 3"},
      {"only the first of two counts (2 then 3)",
       {{"x-tarnwick-protocol", "2"}, {"x-tarnwick-protocol", "3"}},
       "unsupported protocol version '2', expected 3"},
      {"only the first of two counts (3 then 2)",
       {{"x-tarnwick-protocol", "3"}, {"X-Tarnwick-Protocol", "2"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto result = require_protocol_v3(headers_of(c.headers));
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error().text;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), RelayError::bad_request(*c.error));
    }
  }
}

TEST(ExtractBearerToken, Table) {
  const struct {
    const char* why;
    std::initializer_list<Header> headers;
    std::optional<std::string> token;
  } cases[] = {
      {"plain", {{"authorization", "Bearer abc"}}, "abc"},
      {"header name in capitals", {{"Authorization", "Bearer abc"}}, "abc"},
      {"several spaces and trailing spaces", {{"authorization", "Bearer    abc   "}}, "abc"},
      {"inner spaces and tabs are kept", {{"authorization", "Bearer a b\tc"}}, "a b\tc"},
      {"one character", {{"authorization", "Bearer x"}}, "x"},
      {"missing header", {{"x-tarnwick-protocol", "3"}}, std::nullopt},
      {"scheme in lower case", {{"authorization", "bearer abc"}}, std::nullopt},
      {"scheme in capitals", {{"authorization", "BEARER abc"}}, std::nullopt},
      {"scheme alone", {{"authorization", "Bearer"}}, std::nullopt},
      {"scheme and one space", {{"authorization", "Bearer "}}, std::nullopt},
      {"scheme and spaces only", {{"authorization", "Bearer     "}}, std::nullopt},
      {"scheme and whitespace only", {{"authorization", "Bearer \t \t"}}, std::nullopt},
      {"tab instead of the space", {{"authorization", "Bearer\tabc"}}, std::nullopt},
      {"no space after the scheme", {{"authorization", "Bearerabc"}}, std::nullopt},
      // Header values never keep surrounding whitespace: HTTP strips it, and so
      // does the fields container.
      {"leading space before the scheme", {{"authorization", " Bearer abc"}}, "abc"},
      {"other scheme", {{"authorization", "Basic YWxhZGRpbjpvcGVuc2VzYW1l"}}, std::nullopt},
      {"non-ASCII byte", {{"authorization", "Bearer abc\xc3\xa9"}}, std::nullopt},
      {"DEL byte", {{"authorization", "Bearer abc\x7f"}}, std::nullopt},
      {"second header ignored (first is Basic)",
       {{"authorization", "Basic x"}, {"authorization", "Bearer abc"}},
       std::nullopt},
      {"second header ignored (first is a token)",
       {{"authorization", "Bearer one"}, {"Authorization", "Bearer two"}},
       "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(extract_bearer_token(headers_of(c.headers)), c.token);
  }
}

TEST(ExtractTokenHash, IsTheBlake3OfTheTrimmedToken) {
  const auto plain = extract_token_hash(headers_of({{"authorization", "Bearer secret-token"}}));
  const auto spaced = extract_token_hash(headers_of({{"authorization", "Bearer    secret-token  "}}));
  const auto other_case = extract_token_hash(headers_of({{"authorization", "Bearer SECRET-TOKEN"}}));
  ASSERT_TRUE(plain && spaced && other_case);
  EXPECT_EQ(*plain, blake3_hex("secret-token"));
  EXPECT_EQ(plain->size(), 64u);
  EXPECT_EQ(*spaced, *plain);
  EXPECT_NE(*other_case, *plain);
  EXPECT_FALSE(extract_token_hash(headers_of({{"authorization", "Bearer  "}})).has_value());
  EXPECT_FALSE(extract_token_hash(headers_of({})).has_value());
}

TEST(DecodeB64UrlWithBounds, Table) {
  const std::string sixteen = b64_of_length(16);
  const std::string bounds = "challenge_b64 must decode to 16..=512 bytes";
  const struct {
    const char* why;
    std::string text;
    std::variant<std::size_t, std::string> want;  // decoded length, or the error text
  } cases[] = {
      {"lower bound", sixteen, std::size_t{16}},
      {"upper bound", b64_of_length(512), std::size_t{512}},
      {"one below", b64_of_length(15), bounds},
      {"one above", b64_of_length(513), bounds},
      {"surrounded by spaces and newlines", "  \n" + sixteen + "\r\n\t ", std::size_t{16}},
      {"empty", "", std::string("challenge_b64 cannot be empty")},
      {"whitespace only", " \n\t ", std::string("challenge_b64 cannot be empty")},
      {"padding", sixteen + "==", std::string("invalid challenge_b64: invalid symbol at 22")},
      {"plus", "AAAAA+" + sixteen.substr(6), std::string("invalid challenge_b64: invalid symbol at 5")},
      {"slash", "AAAAA/" + sixteen.substr(6), std::string("invalid challenge_b64: invalid symbol at 5")},
      {"positions count in the trimmed text", "   AAAAA+" + sixteen.substr(6),
       std::string("invalid challenge_b64: invalid symbol at 5")},
      {"inner whitespace", sixteen.substr(0, 10) + " " + sixteen.substr(10),
       std::string("invalid challenge_b64: invalid symbol at 10")},
      {"lone final symbol", sixteen.substr(0, 21), std::string("invalid challenge_b64: invalid length at 20")},
      {"non-zero trailing bits", sixteen.substr(0, 21) + "h",
       std::string("invalid challenge_b64: non-zero trailing bits at 21")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto result = decode_b64url_with_bounds("challenge_b64", c.text, 16, 512);
    if (const auto* n = std::get_if<std::size_t>(&c.want)) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(*result, Bytes(*n, 0x5a));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), RelayError::bad_request(std::get<std::string>(c.want)));
    }
  }
}

TEST(DecodeB64UrlWithBounds, ZeroAndHugeBounds) {
  // A bound of 0 still refuses the empty text: emptiness is checked first.
  const auto empty = decode_b64url_with_bounds("f", "", 0, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "f cannot be empty");
  const auto any = decode_b64url_with_bounds("f", "Zm9v", 0, UINT64_MAX);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(*any, (Bytes{'f', 'o', 'o'}));
  const auto refused = decode_b64url_with_bounds("f", "Zm9v", 4, UINT64_MAX);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "f must decode to 4..=18446744073709551615 bytes");
}

TEST(DecodeNonzeroFixedKey, Table) {
  Bytes one_bit(32, 0);
  one_bit[31] = 1;
  const struct {
    const char* why;
    std::string text;
    std::optional<std::string> error;
  } cases[] = {
      {"32 bytes", b64_of_length(32, 0x11), std::nullopt},
      {"32 bytes, a single bit set", encode_b64url(one_bit), std::nullopt},
      {"all-zero after the length check", b64_of_length(32, 0), "peer_pubkey_b64 must not be all-zero"},
      {"31 bytes", b64_of_length(31, 0x11), "peer_pubkey_b64 must decode to 32..=32 bytes"},
      {"31 zero bytes gives the length message", b64_of_length(31, 0), "peer_pubkey_b64 must decode to 32..=32 bytes"},
      {"33 bytes", b64_of_length(33, 0x11), "peer_pubkey_b64 must decode to 32..=32 bytes"},
      {"empty", "  ", "peer_pubkey_b64 cannot be empty"},
      {"bad symbol", "=" + b64_of_length(32).substr(1), "invalid peer_pubkey_b64: invalid symbol at 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto result = decode_nonzero_fixed_key("peer_pubkey_b64", c.text);
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      const auto expected = decode_b64url(c.text);
      ASSERT_TRUE(expected.has_value());
      EXPECT_TRUE(std::ranges::equal(*result, *expected));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), RelayError::bad_request(*c.error));
    }
  }
}

}  // namespace
}  // namespace tarnwick::relay
