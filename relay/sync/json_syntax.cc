/*
 * Checks JSON text against the grammar, sorts number tokens and words the pieces of rejection
 * messages. find_syntax_fault runs a Checker over the text: run() walks it left to right with an
 * explicit stack of open containers, and the read_ methods move the shared position i_ past the
 * tokens they accept. The first fault ends the walk and is kept in fault_ with its offset and
 * path, which are in the form rejection_text takes to produce a line and column. classify_number
 * judges a single token, and the Checker also uses it to refuse numbers too large for a double.
 */
#include "relay/sync/json_syntax.h"

#include "http/hex.h"
#include "http/json_body.h"
#include "http/utf8.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tarnwick::relay::json {

// Returns a view into the same bytes, so the result lives only as long as the token's storage. A
// token of nothing but whitespace comes back empty.
std::string_view trim_space(std::string_view token) {
  while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
  while (!token.empty() && is_space(token.front())) token.remove_prefix(1);
  return token;
}

std::string JsonPath::str() const {
  std::string out;
  for (const auto& s : segments_) {
    if (s.is_key) {
      // The dot goes only between segments: key "ops", index 0, key "payload" gives
      // "ops[0].payload", while a leading index gives "[0]". Keys are written as they are, without
      // escaping.
      if (!out.empty()) out += '.';
      out += s.key;
    } else {
      fmt::format_to(std::back_inserter(out), "[{}]", s.index);
    }
  }
  return out;
}

std::string rejection_text(std::string_view text, std::size_t offset, std::string_view path, std::string_view message) {
  http::TextPosition pos{};
  if (offset >= text.size()) {
    // End of input is reported on the last character read (column 0 when
    // nothing follows the last line break), like the streaming reader does.
    pos = http::position_of(text, text.size());
    pos.column -= 1;
  } else {
    pos = http::position_of(text, offset);
  }
  if (path.empty()) return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
  return fmt::format("{}: {} at line {} column {}", path, message, pos.line, pos.column);
}

// ---------------------------------------------------------------------------
// Numbers

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Parses a grammatical JSON number that needs floating point; nullopt when it
// does not fit a double.
std::optional<double> to_double(std::string_view token) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
  if (ec == std::errc{} && ptr == token.data() + token.size()) return d;
  // Out of range either way: strtod tells overflow (HUGE_VAL) from underflow.
  std::string copy(token);
  d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return std::nullopt;
  return d;
}

}  // namespace

// Walks the whole token by the JSON number grammar and accumulates the integer part on the way.
// The value matters only if no fraction, exponent or overflow turns up; otherwise to_double reads
// the token again from its start. Empty input, a lone "-", "01", "1." and trailing bytes are all
// Invalid.
Number classify_number(std::string_view t) {
  const std::size_t n = t.size();
  std::size_t j = 0;
  bool negative = false;
  if (j < n && t[j] == '-') {
    negative = true;
    ++j;
  }
  if (j >= n || !is_digit(t[j])) return {Number::Kind::Invalid};
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (t[j] == '0') {
    ++j;
    if (j < n && is_digit(t[j])) return {Number::Kind::Invalid};
  } else {
    for (; j < n && is_digit(t[j]); ++j) {
      const std::uint64_t d = static_cast<std::uint64_t>(t[j] - '0');
      // Tests before multiplying, so magnitude never wraps. With 1844674407370955161 read so far,
      // a next digit 5 gives exactly 2^64-1 and passes, while 6 lowers the limit to
      // 1844674407370955160 and sets overflow. The loop still runs on, because the remaining
      // digits must be checked and the token may yet fit a double.
      if (overflow || magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + d;
      }
    }
  }
  bool is_float = false;
  if (j < n && t[j] == '.') {
    is_float = true;
    ++j;
    if (j >= n || !is_digit(t[j])) return {Number::Kind::Invalid};
    while (j < n && is_digit(t[j])) ++j;
  }
  if (j < n && (t[j] == 'e' || t[j] == 'E')) {
    is_float = true;
    ++j;
    if (j < n && (t[j] == '+' || t[j] == '-')) ++j;
    if (j >= n || !is_digit(t[j])) return {Number::Kind::Invalid};
    while (j < n && is_digit(t[j])) ++j;
  }
  if (j != n) return {Number::Kind::Invalid};

  constexpr std::uint64_t two_pow_63 = std::uint64_t{1} << 63;
  if (!is_float && !overflow) {
    if (!negative) return {Number::Kind::Unsigned, magnitude};
    // "-0" reads as a float (negative zero), as does anything below -2^63.
    if (magnitude != 0 && magnitude <= two_pow_63) {
      Number num{Number::Kind::Negative};
      // 2^63 has no positive int64_t counterpart, so negating after the cast would overflow; the
      // minimum is therefore given directly.
      num.negative_value = magnitude == two_pow_63 ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(magnitude);
      return num;
    }
  }
  auto d = to_double(t);
  if (!d) return {Number::Kind::OutOfRange};
  Number num{Number::Kind::Float};
  num.float_value = *d;
  return num;
}

std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_negative(std::int64_t v) { return fmt::format("integer `{}`", v); }

// Expects a finite value, which is what classify_number stores: the code below relies on the 'e'
// that to_chars writes for finite numbers. signbit is used instead of a comparison with zero
// because -0.0 < 0 is false.
std::string describe_float(double v) {
  // Shortest round-trip digits, written without exponent, and always with a
  // decimal point: 1e5 -> "100000.0", 1e-7 -> "0.0000001", -0 -> "-0.0".
  std::string out = std::signbit(v) ? "-" : "";
  const double mag = std::fabs(v);
  if (mag == 0) {
    out += "0.0";
  } else {
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same double,
    // at most 17 of them, so the buffer has ample room. 123.45 comes out as "1.2345e+02", which
    // splits into digits "12345" and exp 2.
    auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits += c;
    }
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int ndigits = static_cast<int>(digits.size());
    if (exp >= 0) {
      // The decimal point belongs after exp + 1 digits. If there are no digits beyond that place,
      // zeros fill the gap: 1e5 has digits "1" and exp 5, so five zeros and ".0" follow. Otherwise
      // the digits are split: "12345" with exp 2 becomes "123.45".
      if (ndigits - 1 <= exp) {
        out += digits;
        out.append(static_cast<std::size_t>(exp - (ndigits - 1)), '0');
        out += ".0";
      } else {
        out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exp) + 1);
      }
    } else {
      out += "0.";
      // For 1e-7 the exponent is -7, so six zeros stand between the point and the digit.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
  }
  return fmt::format("floating point `{}`", out);
}

// Escapes quotes, backslashes and control characters so that the text stays on one line and its
// end can be told; other bytes, including multi-byte UTF-8, are copied unchanged. Expects valid
// UTF-8.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          // U+0080..U+009F, the C1 controls.
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------
// Grammar check

namespace {

// Appends one code point as one to four bytes, six bits in each continuation byte: U+20AC becomes
// E2 82 AC. Surrogates must not reach it; read_string refuses lone ones and joins pairs before
// calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Nesting lives in stack_ and not in recursion, so deep input costs heap and not call stack. A
// Checker reads its text once, from the start.
class Checker {
 public:
  explicit Checker(std::string_view text) : t_(text) {}

  std::optional<SyntaxFault> run() {
    // The loop has two states: a value must start here, or one has just ended. Opening a container
    // stays in the first state, while a scalar or an empty container leads to the second.
    bool want_value = true;
    for (;;) {
      if (want_value) {
        skip_space();
        if (at_end()) return value_fault(i_, i_, "EOF while parsing a value");
        const char c = t_[i_];
        if (c == '[' || c == '{') {
          // Tested before the push, so 127 containers may be open at once and the next opening
          // bracket is the fault. The path then names the value that would have been too deep.
          if (static_cast<int>(stack_.size()) >= MAX_DEPTH) return value_fault(i_, i_, "recursion limit exceeded");
          const bool object = c == '{';
          stack_.push_back({object, 0, {}});
          ++i_;
          skip_space();
          if (at_end())
            return container_fault(i_, i_, object ? "EOF while parsing an object" : "EOF while parsing a list");
          // An empty container is recognised only here, right after its opening bracket. The same
          // bracket after a comma is reported as a trailing comma.
          if (t_[i_] == (object ? '}' : ']')) {
            ++i_;
            stack_.pop_back();
            want_value = false;
            continue;
          }
          if (object && !read_key()) return fault_;
          continue;  // first element or member value
        }
        if (!read_scalar()) return fault_;
        want_value = false;
        continue;
      }
      // After a value: a separator, a closing bracket or the end of input.
      skip_space();
      // An empty stack means the root value is complete, so only whitespace may remain.
      if (stack_.empty()) {
        if (!at_end()) return container_fault(i_, i_, "trailing characters");
        return std::nullopt;
      }
      Level& top = stack_.back();
      const char close = top.object ? '}' : ']';
      if (at_end())
        return container_fault(i_, i_, top.object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (t_[i_] == close) {
        ++i_;
        stack_.pop_back();
        continue;
      }
      if (t_[i_] != ',') return container_fault(i_, i_, top.object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++i_;
      skip_space();
      if (at_end()) return container_fault(i_, i_, "EOF while parsing a value");
      if (t_[i_] == close) return container_fault(i_, i_, "trailing comma");
      if (top.object) {
        if (!read_key()) return fault_;
      } else {
        // The index moves on only once another element is known to be due, so faults inside that
        // element carry its own number.
        ++top.index;
      }
      want_value = true;
    }
  }

 private:
  struct Level {
    bool object;
    std::size_t index;  // current element (arrays)
    std::string key;    // current member name (objects)
  };

  bool at_end() const { return i_ >= t_.size(); }
  void skip_space() {
    while (i_ < t_.size() && is_space(t_[i_])) ++i_;
  }

  // The JsonPath holds views of the keys in stack_, which stays unchanged until str() has copied
  // them into the result.
  std::string path(std::size_t levels) const {
    JsonPath p;
    for (std::size_t k = 0; k < levels; ++k) {
      if (stack_[k].object) p.push_key(stack_[k].key);
      else p.push_index(stack_[k].index);
    }
    return p.str();
  }
  std::string closers() const {
    std::string out;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) out += it->object ? '}' : ']';
    return out;
  }
  // A fault inside the value being read: its path names the value.
  std::optional<SyntaxFault> value_fault(std::size_t offset, std::size_t cut, std::string message) {
    fault_ = SyntaxFault{offset, cut, path(stack_.size()), std::move(message), closers()};
    return fault_;
  }
  // A fault between values: its path names the enclosing container.
  std::optional<SyntaxFault> container_fault(std::size_t offset, std::size_t cut, std::string message) {
    fault_ = SyntaxFault{offset, cut, path(stack_.empty() ? 0 : stack_.size() - 1), std::move(message), closers()};
    return fault_;
  }

  // At '"' of a member name: reads it, the colon, and records the name.
  bool read_key() {
    if (t_[i_] != '"') {
      container_fault(i_, i_, "key must be a string");
      return false;
    }
    std::string key;
    if (!read_string(/*in_key=*/true, &key)) return false;
    skip_space();
    if (at_end()) {
      container_fault(i_, i_, "EOF while parsing an object");
      return false;
    }
    if (t_[i_] != ':') {
      container_fault(i_, i_, "expected `:`");
      return false;
    }
    ++i_;
    // Stored only after the colon, so until then the level still holds the previous member's name.
    // Faults raised in this method are unaffected, since container_fault leaves out this level.
    stack_.back().key = std::move(key);
    return true;
  }

  bool read_scalar() {
    const std::size_t start = i_;
    const char c = t_[i_];
    if (c == '"') return read_string(false, nullptr);
    if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // Compares byte by byte to find the exact offset: "trux" faults at offset 3, while "tru" is
      // an end of input. What follows a full word is left to run(), which reports the x of "truex"
      // as trailing characters at the root.
      for (std::size_t k = 1; k < word.size(); ++k) {
        if (start + k >= t_.size()) {
          value_fault(t_.size(), start, "EOF while parsing a value");
          return false;
        }
        if (t_[start + k] != word[k]) {
          value_fault(start + k, start, "expected ident");
          return false;
        }
      }
      i_ = start + word.size();
      return true;
    }
    if (c == '-' || is_digit(c)) return read_number();
    value_fault(i_, i_, "expected value");
    return false;
  }

  // Follows the same grammar as classify_number, which gives no position, so that the offending
  // byte can be named. A number may end the input, but only where the grammar lets it stop.
  bool read_number() {
    const std::size_t start = i_;
    std::size_t j = i_;
    auto fault_at = [&](std::size_t at) {
      if (at >= t_.size()) value_fault(t_.size(), start, "EOF while parsing a value");
      else value_fault(at, start, "invalid number");
      return false;
    };
    if (t_[j] == '-') ++j;
    if (j >= t_.size() || !is_digit(t_[j])) return fault_at(j);
    if (t_[j] == '0') {
      ++j;
      if (j < t_.size() && is_digit(t_[j])) return fault_at(j);
    } else {
      while (j < t_.size() && is_digit(t_[j])) ++j;
    }
    if (j < t_.size() && t_[j] == '.') {
      ++j;
      if (j >= t_.size() || !is_digit(t_[j])) return fault_at(j);
      while (j < t_.size() && is_digit(t_[j])) ++j;
    }
    if (j < t_.size() && (t_[j] == 'e' || t_[j] == 'E')) {
      ++j;
      if (j < t_.size() && (t_[j] == '+' || t_[j] == '-')) ++j;
      if (j >= t_.size() || !is_digit(t_[j])) return fault_at(j);
      while (j < t_.size() && is_digit(t_[j])) ++j;
    }
    if (classify_number(t_.substr(start, j - start)).kind == Number::Kind::OutOfRange) {
      // The offset is that of the last byte of the number, so 1e400 at the start of the text is
      // reported at offset 4.
      value_fault(j - 1, start, "number out of range");
      return false;
    }
    i_ = j;
    return true;
  }

  // At the opening quote. Member names report faults on their object.
  bool read_string(bool in_key, std::string* decoded) {
    const std::size_t start = i_;
    auto fail = [&](std::size_t at, std::string_view message) {
      if (in_key) container_fault(at, start, std::string(message));
      else value_fault(at, start, std::string(message));
      return false;
    };
    std::size_t j = i_ + 1;
    for (;;) {
      if (j >= t_.size()) return fail(t_.size(), "EOF while parsing a string");
      const auto c = static_cast<unsigned char>(t_[j]);
      if (c == '"') break;
      if (c < 0x20) return fail(j, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        const std::size_t len = http::utf8_sequence_length(t_, j);
        if (len == 0) return fail(j, "invalid unicode code point");
        if (decoded) decoded->append(t_.substr(j, len));
        j += len;
        continue;
      }
      if (c != '\\') {
        if (decoded) *decoded += static_cast<char>(c);
        ++j;
        continue;
      }
      ++j;  // escape
      if (j >= t_.size()) return fail(t_.size(), "EOF while parsing a string");
      const char e = t_[j];
      static constexpr std::string_view simple = "\"\\/bfnrt";
      static constexpr std::string_view simple_out = "\"\\/\b\f\n\r\t";
      // The two tables run in parallel: the position of the escape letter in simple picks its byte
      // in simple_out, so 'n' at index 5 gives a line feed.
      if (auto k = simple.find(e); k != std::string_view::npos) {
        if (decoded) *decoded += simple_out[k];
        ++j;
        continue;
      }
      if (e != 'u') return fail(j, "invalid escape");
      // Reads four hex digits at `at`; on failure `at` is left on the fault.
      auto hex4 = [&](std::size_t& at, std::uint32_t& out) {
        out = 0;
        for (std::size_t end = at + 4; at < end; ++at) {
          if (at >= t_.size()) return fail(t_.size(), "EOF while parsing a string");
          const int h = http::hex_value(t_[at]);
          if (h < 0) return fail(at, "invalid escape");
          out = out << 4 | static_cast<std::uint32_t>(h);
        }
        return true;
      };
      std::uint32_t cp = 0;
      std::size_t at = j + 1;
      if (!hex4(at, cp)) return false;
      // Steps from the 'u' over its four digits to the byte after the escape, so j - 1 below is
      // the last digit.
      j += 5;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(j - 1, "lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (j + 1 >= t_.size()) return fail(t_.size(), "EOF while parsing a string");
        if (t_[j] != '\\' || t_[j + 1] != 'u') return fail(j, "unexpected end of hex escape");
        std::uint32_t low = 0;
        at = j + 2;
        if (!hex4(at, low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail(j + 5, "lone leading surrogate in hex escape");
        // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        // The range checks before this keep both subtractions from wrapping.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        j += 6;
      }
      if (decoded) append_utf8(*decoded, cp);
    }
    i_ = j + 1;
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::vector<Level> stack_;
  std::optional<SyntaxFault> fault_;
};

}  // namespace

// The Checker only views the text, but the fault it returns owns its strings and may outlive it.
std::optional<SyntaxFault> find_syntax_fault(std::string_view text) { return Checker(text).run(); }

}  // namespace tarnwick::relay::json
