// Helpers of the HTTP-side fuzz targets: the input as text, a second opinion
// on JSON grammar from simdjson's DOM parser, and the checks every decoder
// outcome must pass whatever the record: an accepted body is valid UTF-8 and
// valid JSON, a grammar refusal is met only where the grammar really fails,
// and a rejection's line and column lie inside the text.
#pragma once

#include "fuzz/fuzz_check.h"
#include "http/json_body.h"
#include "http/utf8.h"
#include "relay/base/json_writer.h"
#include "relay/sync/json_syntax.h"

#include <boost/system/result.hpp>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::relay::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// simdjson's DOM parser with the nesting limit the relay's reader has (later
// growth keeps the depth).
inline simdjson::dom::parser& dom_parser() {
  static simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
    FUZZ_CHECK(!p.allocate(1 << 16, json::MAX_DEPTH));
    return p;
  }();
  return parser;
}

// What simdjson's DOM parser says of `text` as one JSON document. It refuses
// integers beyond 64 bits, which the grammar allows, with the same error as
// numbers beyond a double, which the relay refuses: no verdict on those.
enum class DomVerdict { Valid, Invalid, TooDeep, BigNumber };
inline DomVerdict dom_verdict(std::string_view text) {
  simdjson::dom::parser& parser = dom_parser();
  const simdjson::padded_string padded(text);
  simdjson::dom::element root;
  const auto error = parser.parse(padded).get(root);
  if (!error) return DomVerdict::Valid;
  if (error == simdjson::DEPTH_ERROR) return DomVerdict::TooDeep;
  return error == simdjson::NUMBER_ERROR ? DomVerdict::BigNumber : DomVerdict::Invalid;
}

// The grammar checker that words syntax faults must agree with simdjson's.
inline void check_grammar_agrees(std::string_view text) {
  const bool fault = json::find_syntax_fault(text).has_value();
  switch (dom_verdict(text)) {
    case DomVerdict::Valid: FUZZ_CHECK(!fault); break;
    case DomVerdict::Invalid: FUZZ_CHECK(fault); break;
    case DomVerdict::TooDeep:
    case DomVerdict::BigNumber: break;
  }
}

// "... at line L column C" closes every rejection; L and C must point into
// `text`: at a character of line L or just past its last one (the line break,
// the end of input, a byte that starts no character).
inline void check_position(std::string_view text, std::string_view description) {
  const std::size_t at = description.rfind(" at line ");
  FUZZ_CHECK(at != std::string_view::npos);
  std::string_view rest = description.substr(at + 9);
  std::size_t line = 0, column = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
  FUZZ_CHECK(ec == std::errc{});
  rest = rest.substr(static_cast<std::size_t>(p - rest.data()));
  FUZZ_CHECK(rest.starts_with(" column "));
  rest.remove_prefix(8);
  auto [q, ec2] = std::from_chars(rest.data(), rest.data() + rest.size(), column);
  FUZZ_CHECK(ec2 == std::errc{} && q == rest.data() + rest.size());
  // The characters (UTF-8 sequences count once) of each line.
  std::vector<std::size_t> widths{0};
  for (char c : text) {
    if (c == '\n') widths.push_back(0);
    else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++widths.back();
  }
  const bool inside = line >= 1 && line <= widths.size() && column <= widths[line - 1] + 1;
  if (!inside) std::fprintf(stderr, "rejection: %.*s\n", static_cast<int>(description.size()), description.data());
  FUZZ_CHECK(inside);
}

// The outcome of one body decoder on `text`.
template <class R>
void check_body_outcome(std::string_view text, const boost::system::result<R, http::JsonRejection>& outcome) {
  check_grammar_agrees(text);
  if (outcome) {
    FUZZ_CHECK(http::is_utf8(text));
    FUZZ_CHECK(!json::find_syntax_fault(text));
    const DomVerdict dom = dom_verdict(text);
    FUZZ_CHECK(dom == DomVerdict::Valid || dom == DomVerdict::BigNumber);
    return;
  }
  const http::JsonRejection& r = outcome.error();
  // A grammar refusal only where the grammar fails; where it holds, only data faults.
  if (r.kind == http::JsonRejection::Kind::Syntax) FUZZ_CHECK(json::find_syntax_fault(text).has_value());
  check_position(text, r.description);
}

// A copy of a body followed by exactly the padding the server reserves after
// one, so that a read past the padding is caught, filled with `fill` (the
// server leaves it uninitialized: no outcome may depend on it).
class PaddedBody {
 public:
  PaddedBody(std::string_view text, std::string_view fill)
      : size_(text.size()), bytes_(new char[text.size() + simdjson::SIMDJSON_PADDING]) {
    std::copy(text.begin(), text.end(), bytes_.get());
    for (std::size_t i = 0; i < simdjson::SIMDJSON_PADDING; ++i) bytes_[size_ + i] = fill[i % fill.size()];
  }
  simdjson::padded_string_view view() const {
    return simdjson::padded_string_view(bytes_.get(), size_, size_ + simdjson::SIMDJSON_PADDING);
  }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// Runs a body decoder on `text` twice: once with zeros after it, once with
// bytes that look like more JSON, the second time also on the per-thread
// parser the first run left behind. Both runs must give the same outcome.
template <class R, class Decode>
boost::system::result<R, http::JsonRejection> decode_body(std::string_view text, Decode decode) {
  const PaddedBody zeros(text, std::string_view("\0", 1));
  const PaddedBody junk(text, "1,\"]}");
  auto first = decode(zeros.view());
  auto again = decode(junk.view());
  FUZZ_CHECK(first.has_value() == again.has_value());
  if (first) {
    FUZZ_CHECK(*first == *again);
  } else {
    FUZZ_CHECK(first.error().kind == again.error().kind && first.error().description == again.error().description);
  }
  check_body_outcome(text, first);
  return first;
}

// Decodes a body written by a target (a re-encoding of an accepted record).
template <class R, class Decode>
boost::system::result<R, http::JsonRejection> decode_written(const std::string& text, Decode decode) {
  const simdjson::padded_string padded(text);
  return decode(simdjson::padded_string_view(padded.data(), padded.size(), padded.size() + simdjson::SIMDJSON_PADDING));
}

// JSON text writers for re-encoding decoded records.
inline void put_string(std::string& out, std::string_view s) { append_json_string(out, s); }
inline void put_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }
inline void put_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

}  // namespace tarnwick::relay::fuzz
