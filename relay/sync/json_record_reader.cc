#include "relay/sync/json_record_reader.h"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::relay::json {

namespace od = simdjson::ondemand;

// ---------------------------------------------------------------------------
// Faults

Step RecordReader::data_fault(std::size_t offset, std::string message) {
  fault_ = {offset, path_.str(), std::move(message)};
  return Step::Data;
}

std::size_t RecordReader::string_close(std::size_t open) const {
  std::size_t j = open + 1;
  while (j < text_.size() && text_[j] != '"') j += text_[j] == '\\' ? 2 : 1;
  return j;
}

std::size_t RecordReader::closing_bracket() {
  std::size_t end = text_.size();
  const char* next = nullptr;
  if (!doc_.current_location().get(next)) end = offset_of(next);
  while (end > 0 && is_space(text_[end - 1])) --end;
  return end == 0 ? 0 : end - 1;
}

// Reported on the token's last character (strings: the closing quote),
// containers on their opening bracket.
template <class GetString>
Step RecordReader::unexpected_token(std::string_view tok, GetString&& get_string, std::string_view expected) {
  const std::size_t off = offset_of(tok.data());
  const std::string_view t = trim_space(tok);
  if (t.empty()) return Step::Syntax;
  std::string met;
  std::size_t at = off + t.size() - 1;
  switch (t[0]) {
    case '[':
      met = "sequence";
      at = off;
      break;
    case '{':
      met = "map";
      at = off;
      break;
    case '"': {
      std::string_view s;
      if (get_string(s)) return Step::Syntax;
      met = describe_string(s);
      at = string_close(off);
      break;
    }
    case 't':
    case 'f':
    case 'n':
      if (t == "true" || t == "false") {
        met = fmt::format("boolean `{}`", t);
      } else if (t == "null") {
        met = "null";
      } else {
        return Step::Syntax;
      }
      break;
    default: {
      const Number n = classify_number(t);
      switch (n.kind) {
        case Number::Kind::Unsigned: met = describe_unsigned(n.unsigned_value); break;
        case Number::Kind::Negative: met = describe_negative(n.negative_value); break;
        case Number::Kind::Float: met = describe_float(n.float_value); break;
        default: return Step::Syntax;
      }
    }
  }
  return data_fault(at, fmt::format("invalid type: {}, expected {}", met, expected));
}

Step RecordReader::unexpected(Value& v, std::string_view expected) {
  return unexpected_token(
      token(v), [&](std::string_view& s) { return v.get_string().get(s); }, expected);
}

Step RecordReader::unexpected_document(std::string_view expected) {
  std::string_view tok;
  if (doc_.raw_json_token().get(tok)) return Step::Syntax;
  return unexpected_token(
      tok, [&](std::string_view& s) { return doc_.get_string().get(s); }, expected);
}

// ---------------------------------------------------------------------------
// Scalars

Step RecordReader::read_unsigned(Value& v, std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  const std::string_view tok = token(v);
  const char c = tok[0];
  if (c != '-' && (c < '0' || c > '9')) return unexpected(v, expected);
  const std::string_view t = trim_space(tok);
  const std::size_t last = offset_of(t.data()) + t.size() - 1;
  const Number n = classify_number(t);
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.unsigned_value > max) {
        return data_fault(last,
                          fmt::format("invalid value: {}, expected {}", describe_unsigned(n.unsigned_value), expected));
      }
      out = n.unsigned_value;
      return Step::Ok;
    case Number::Kind::Negative:
      return data_fault(last,
                        fmt::format("invalid value: {}, expected {}", describe_negative(n.negative_value), expected));
    case Number::Kind::Float:
      return data_fault(last, fmt::format("invalid type: {}, expected {}", describe_float(n.float_value), expected));
    default: return Step::Syntax;
  }
}

Step RecordReader::read_bool(Value& v, bool& out) {
  const std::string_view t = trim_space(token(v));
  if (t == "true" || t == "false") {
    out = t == "true";
    return Step::Ok;
  }
  return unexpected(v, "a boolean");
}

Step RecordReader::read_string(Value& v, std::string& out) {
  if (token(v)[0] != '"') return unexpected(v, "a string");
  std::string_view s;
  if (v.get_string().get(s)) return Step::Syntax;
  out.assign(s);
  return Step::Ok;
}

// ---------------------------------------------------------------------------
// Byte arrays

Step RecordReader::read_byte_array(Value& v, std::vector<std::uint8_t>& out) {
  const std::string_view tok = token(v);
  if (tok[0] == '"') {
    std::string_view s;
    if (v.get_string().get(s)) return Step::Syntax;
    out.assign(s.begin(), s.end());
    return Step::Ok;
  }
  if (tok[0] != '[') return unexpected(v, "byte array");
  od::array arr;
  if (v.get_array().get(arr)) return Step::Syntax;
  if (scan_byte_array(offset_of(tok.data()), out)) {
    std::string_view raw;  // steps the iterator over the array already read
    if (arr.raw_json().get(raw)) return Step::Syntax;
    return Step::Ok;
  }
  // Something other than plain small integers: read element by element so
  // that the fault is found and worded exactly.
  out.clear();
  std::size_t index = 0;
  for (auto element : arr) {
    Value ev;
    if (element.get(ev)) return Step::Syntax;
    std::uint64_t byte = 0;
    path_.push_index(index++);
    const Step s = read_unsigned(ev, byte, 255, "u8");
    path_.pop();
    if (s != Step::Ok) return s;
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return Step::Ok;
}

// The common case, read straight from the text: "[" then integers 0..255
// without leading zeros, separated by commas, then "]". Returns false,
// without judging, on anything else.
bool RecordReader::scan_byte_array(std::size_t open, std::vector<std::uint8_t>& out) {
  const char* p = text_.data() + open + 1;
  const char* end = text_.data() + text_.size();
  const char* close = static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(end - p)));
  if (close == nullptr) return false;
  // Every element takes at least two bytes ("0,") but the last.
  const std::size_t most = static_cast<std::size_t>(close - p) / 2 + 1;
  if (scratch_.size() < most) scratch_.resize(std::max(most, scratch_.size() * 2));
  std::uint8_t* written = nullptr;
  if (!scan_compact_bytes(p, close, written) && !scan_spaced_bytes(p, close, written)) return false;
  out.assign(scratch_.data(), written);
  return true;
}

namespace {

// Reads one element of one to three digits at `s`; the byte after it is the
// comma or bracket that ended it. Inline: it runs once per byte of a payload.
inline bool small_integer(const char* s, std::size_t length, std::uint8_t*& w) {
  if (length - 1 > 2) return false;  // empty (also wraps) or four digits and more
  std::uint32_t word;
  std::memcpy(&word, s, 4);                    // may read past `close`: still the body or its padding
  const std::uint32_t x = word ^ 0x30303030u;  // digits become 0..9
  // High bit of each byte set when it is not a digit. A carry out of a
  // non-digit byte can only spoil the bytes after it, which are not used.
  const std::uint32_t non_digit = ((x + 0x76767676u) | x) & 0x80808080u;
  const unsigned digits = static_cast<unsigned>(__builtin_ctz(non_digit | 0x80000000u)) / 8;
  // Right-align the digits in a three-digit field: hundreds, tens, units.
  const std::uint32_t field = (x << (8 * (3 - length))) & 0x00FFFFFFu;
  const unsigned v = (field & 0xFF) * 100 + ((field >> 8) & 0xFF) * 10 + (field >> 16);
  const bool leading_zero = (length > 1) & ((x & 0xFF) == 0);
  if ((digits != length) | leading_zero | (v > 255)) return false;
  *w++ = static_cast<std::uint8_t>(v);
  return true;
}

inline std::uint64_t comma_mask(const char* block) {
  std::uint64_t mask = 0;
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, comma)));
    mask |= std::uint64_t{bits} << (16 * i);
  }
#else
  for (int i = 0; i < 64; ++i) mask |= std::uint64_t{block[i] == ','} << i;
#endif
  return mask;
}

}  // namespace

// No whitespace: the commas are found 64 bytes at a time, so that elements
// do not wait on one another.
bool RecordReader::scan_compact_bytes(const char* p, const char* close, std::uint8_t*& written) {
  static_assert(std::endian::native == std::endian::little, "the word-wise digit scan reads little-endian");
  std::uint8_t* w = scratch_.data();
  if (p == close) {
    written = w;
    return true;
  }
  const char* element = p;
  // Blocks start before `close`, so the 64 bytes read stay within the
  // body's padding; commas at or past `close` are masked off.
  for (const char* block = p; block < close; block += 64) {
    std::uint64_t commas = comma_mask(block);
    const auto left = static_cast<std::size_t>(close - block);
    if (left < 64) commas &= (std::uint64_t{1} << left) - 1;
    while (commas != 0) {
      const char* comma = block + __builtin_ctzll(commas);
      commas &= commas - 1;
      if (!small_integer(element, static_cast<std::size_t>(comma - element), w)) return false;
      element = comma + 1;
    }
  }
  if (!small_integer(element, static_cast<std::size_t>(close - element), w)) return false;  // also "1,]"
  written = w;
  return true;
}

// The same with whitespace around elements, one byte at a time.
bool RecordReader::scan_spaced_bytes(const char* p, const char* close, std::uint8_t*& written) {
  std::uint8_t* w = scratch_.data();
  while (is_space(*p)) ++p;
  if (p == close) {
    written = w;
    return true;
  }
  for (;;) {
    const char* digits = p;
    while (static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) ++p;
    if (!small_integer(digits, static_cast<std::size_t>(p - digits), w)) return false;
    while (is_space(*p)) ++p;
    if (p == close) break;
    if (*p != ',') return false;
    ++p;
    while (is_space(*p)) ++p;
  }
  written = w;
  return true;
}

// ---------------------------------------------------------------------------
// Skipped values

Step RecordReader::skip_value(Value& v) {
  const std::string_view tok = token(v);
  switch (tok[0]) {
    case '{': {
      if (depth_ >= MAX_DEPTH) return Step::Syntax;
      od::object obj;
      if (v.get_object().get(obj)) return Step::Syntax;
      ++depth_;
      for (auto member : obj) {
        od::field f;
        std::string_view key;
        if (std::move(member).get(f) || f.unescaped_key().get(key)) return Step::Syntax;
        if (skip_value(f.value()) != Step::Ok) return Step::Syntax;
      }
      --depth_;
      return Step::Ok;
    }
    case '[': {
      if (depth_ >= MAX_DEPTH) return Step::Syntax;
      od::array arr;
      if (v.get_array().get(arr)) return Step::Syntax;
      ++depth_;
      for (auto element : arr) {
        Value ev;
        if (element.get(ev) || skip_value(ev) != Step::Ok) return Step::Syntax;
      }
      --depth_;
      return Step::Ok;
    }
    case '"': {
      std::string_view s;
      return v.get_string().get(s) ? Step::Syntax : Step::Ok;
    }
    default: {
      const std::string_view t = trim_space(tok);
      if (t == "true" || t == "false" || t == "null") return Step::Ok;
      const auto kind = classify_number(t).kind;
      return kind == Number::Kind::Invalid || kind == Number::Kind::OutOfRange ? Step::Syntax : Step::Ok;
    }
  }
}

// ---------------------------------------------------------------------------
// Driver

od::parser& parser_for(std::size_t size, std::unique_ptr<od::parser>& own) {
  thread_local od::parser shared_parser;
  if (size <= REUSED_PARSER_MAX_BYTES) return shared_parser;
  own = std::make_unique<od::parser>();
  return *own;
}

http::JsonRejection to_rejection(std::string_view text, const ReadFailure& failure) {
  return http::JsonRejection{failure.syntax ? http::JsonRejection::Kind::Syntax : http::JsonRejection::Kind::Data,
                             rejection_text(text, failure.offset, failure.path, failure.message)};
}

}  // namespace tarnwick::relay::json
