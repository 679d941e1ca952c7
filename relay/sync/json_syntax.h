// Strict JSON reading helpers shared by the body and query decoders: the
// grammar check that locates the first syntax fault, number classification,
// and the texts of rejections (what was met, where, at which path).
//
// The texts follow the wording clients of the relay already parse:
//   "invalid type: string \"7\", expected u64", "missing field `ops`",
//   "expected `,` or `]` at line 1 column 9".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::relay::json {

// JSON insignificant whitespace: space, tab, line feed, carriage return.
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
std::string_view trim_space(std::string_view token);

// The location of a value inside the document, written as "ops[0].payload[3]";
// the root is the empty path.
class JsonPath {
 public:
  JsonPath() { segments_.reserve(16); }
  // `key` must stay alive while it is on the path.
  void push_key(std::string_view key) { segments_.push_back({key, 0, true}); }
  void push_index(std::size_t index) { segments_.push_back({{}, index, false}); }
  void pop() { segments_.pop_back(); }
  bool empty() const { return segments_.empty(); }
  std::string str() const;

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_key;
  };
  std::vector<Segment> segments_;
};

// "{path}: {message} at line {L} column {C}", without "{path}: " at the root.
// `offset` is the byte the fault lies on; offset == text.size() means the end
// of input, reported (as the reference reader does) at the last character.
std::string rejection_text(std::string_view text, std::size_t offset, std::string_view path, std::string_view message);

// The first grammar fault of `text` read as one JSON value (RFC 8259, strict
// UTF-8, nesting below 128), in reading order.
struct SyntaxFault {
  std::size_t offset;   // byte of the fault; text.size() at end of input
  std::size_t cut;      // the bytes before `cut` hold no fault and no partial token
  std::string path;     // container or value being read, as JsonPath::str()
  std::string message;  // e.g. "expected value", "EOF while parsing a list"
  std::string closers;  // brackets closing the containers open at `cut`, innermost first
};
std::optional<SyntaxFault> find_syntax_fault(std::string_view text);

// Deepest container nesting a document may have (the 128th level is refused).
inline constexpr int MAX_DEPTH = 127;

// A number token (already trimmed) sorted the way a u64/u8 reader sees it.
struct Number {
  enum class Kind { Unsigned, Negative, Float, Invalid, OutOfRange } kind;
  std::uint64_t unsigned_value = 0;  // Unsigned
  std::int64_t negative_value = 0;   // Negative: an integer in [-2^63, -1]
  double float_value = 0;            // Float: fraction, exponent, -0 or beyond 64 bits
};
Number classify_number(std::string_view token);

// How a met value is named in "invalid type: {}, expected {}" texts.
std::string describe_unsigned(std::uint64_t v);   // integer `7`
std::string describe_negative(std::int64_t v);    // integer `-1`
std::string describe_float(double v);             // floating point `1.5`
std::string describe_string(std::string_view s);  // string "a\"b"

}  // namespace tarnwick::relay::json
