// Reading typed records from a JSON request body, shared by the sync and the
// pairing decoders.
//
// A record is read from its object form (keys in any order, unknown keys
// skipped but checked, a known key twice refused) or its array form (field
// values in table order, trailing optional fields left off). The first fault
// met in reading order is reported with its path, line and column: faults of
// the JSON grammar as JsonRejection::Kind::Syntax, faults of shape, type or
// value as Kind::Data, worded as in json_syntax.h.
//
// A record type R is made readable by specialising RecordShape<R> in this
// namespace, beside its decoder:
//
//   template <> struct RecordShape<RelayOp> {
//     static constexpr std::string_view name = "RelayOp";  // in "struct RelayOp"
//     static constexpr std::array<std::string_view, 3> keys{"device_id", "seq", "payload"};  // table order
//     static constexpr std::size_t required = 3;  // a prefix of `keys`
//     static Step read_field(RecordReader& r, RelayOp& out, std::size_t index, simdjson::ondemand::value& v);
//   };
#pragma once

#include "http/json_body.h"
#include "relay/sync/json_syntax.h"

#include <boost/system/result.hpp>
#include <fmt/format.h>
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::relay::json {

template <class R>
struct RecordShape;

// Outcome of reading one value. On Syntax the reader only knows that the
// grammar refuses something here; read_json then locates and words the first
// grammar fault with find_syntax_fault.
enum class Step { Ok, Data, Syntax };

struct DataFault {
  std::size_t offset = 0;
  std::string path;
  std::string message;
};

// One pass over the on-demand iterator of `doc`, whose text is `text`. Every
// token it passes is checked, so a data fault it reports has no grammar
// fault before it. Both must outlive the reader.
class RecordReader {
 public:
  using Value = simdjson::ondemand::value;

  RecordReader(std::string_view text, simdjson::ondemand::document& doc) : text_(text), doc_(doc) {}

  const DataFault& fault() const { return fault_; }

  // --- documents ---------------------------------------------------------

  // The whole document: an object or array is read by `read_top(Value&)`, a
  // scalar is refused as "invalid type: ..., expected {expected()}"; anything
  // but whitespace after the value is a grammar fault.
  template <class ReadTop, class Expected>
  Step read_document(ReadTop&& read_top, Expected&& expected) {
    std::size_t first = 0;
    while (first < text_.size() && is_space(text_[first])) ++first;
    if (first == text_.size()) return Step::Syntax;
    if (text_[first] != '{' && text_[first] != '[') return unexpected_document(expected());
    Value v;
    if (doc_.get_value().get(v)) return Step::Syntax;
    if (Step s = read_top(v); s != Step::Ok) return s;
    if (doc_.current_location().error() != simdjson::OUT_OF_BOUNDS) return Step::Syntax;
    return Step::Ok;
  }

  // The whole document as one record.
  template <class R>
  Step read_root(R& out) {
    return read_document([&](Value& v) { return read_record(v, out); },
                         [] { return fmt::format("struct {}", RecordShape<R>::name); });
  }

  // --- records -----------------------------------------------------------

  template <class R>
  Step read_record(Value& v, R& out) {
    const char c = token(v)[0];
    if (c == '{') return read_record_object(v, out);
    if (c == '[') return read_record_array(v, out);
    return unexpected(v, fmt::format("struct {}", RecordShape<R>::name));
  }

  // A sequence of records, each appended to `out`.
  template <class R>
  Step read_list(Value& v, std::vector<R>& out) {
    if (token(v)[0] != '[') return unexpected(v, "a sequence");
    simdjson::ondemand::array arr;
    if (v.get_array().get(arr)) return Step::Syntax;
    ++depth_;
    std::size_t index = 0;
    for (auto element : arr) {
      Value ev;
      if (element.get(ev)) return Step::Syntax;
      path_.push_index(index++);
      const Step s = read_record(ev, out.emplace_back());
      path_.pop();
      if (s != Step::Ok) return s;
    }
    --depth_;
    return Step::Ok;
  }

  // An object read member by member with `read_member(key, Value&)`; a value
  // of another kind is refused as not `expected`.
  template <class ReadMember>
  Step read_map(Value& v, std::string_view expected, ReadMember&& read_member) {
    if (token(v)[0] != '{') return unexpected(v, expected);
    simdjson::ondemand::object obj;
    if (v.get_object().get(obj)) return Step::Syntax;
    ++depth_;
    for (auto member : obj) {
      simdjson::ondemand::field f;
      std::string_view key;
      if (std::move(member).get(f) || f.unescaped_key().get(key)) return Step::Syntax;
      path_.push_key(key);
      const Step s = read_member(key, f.value());
      path_.pop();
      if (s != Step::Ok) return s;
    }
    --depth_;
    return Step::Ok;
  }

  // --- scalars -----------------------------------------------------------

  // An integer in [0, max] with no sign, fraction, exponent or quotes;
  // `expected` names the type in faults ("u64", "u8").
  Step read_unsigned(Value& v, std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Step read_u64(Value& v, std::uint64_t& out) { return read_unsigned(v, out, UINT64_MAX, "u64"); }
  Step read_bool(Value& v, bool& out);
  // The decoded string, kept exactly (surrounding whitespace included).
  Step read_string(Value& v, std::string& out);
  // A string turned into something else by `parse(std::string_view)`, which
  // returns std::optional<std::string>: the message of a refusal, reported at
  // the closing quote. Another kind of value is refused as not `expected`.
  template <class Parse>
  Step read_parsed_string(Value& v, std::string_view expected, Parse&& parse) {
    const std::string_view tok = token(v);
    if (tok[0] != '"') return unexpected(v, expected);
    std::string_view s;
    if (v.get_string().get(s)) return Step::Syntax;
    std::optional<std::string> refusal = parse(s);
    if (refusal) return data_fault(string_close(offset_of(tok.data())), std::move(*refusal));
    return Step::Ok;
  }
  // An array of 0..255, or a string taken as its UTF-8 bytes.
  Step read_byte_array(Value& v, std::vector<std::uint8_t>& out);

  // A value nobody reads (unknown key, surplus element): walked through so
  // that its grammar is checked like everything else.
  Step skip_value(Value& v);

  // "invalid type: {what v is}, expected {expected}"; Syntax when v is not
  // valid JSON.
  Step unexpected(Value& v, std::string_view expected);
  // Records a data fault at byte `offset` of the text, on the current path.
  Step data_fault(std::size_t offset, std::string message);

 private:
  template <class R>
  Step read_record_object(Value& v, R& out) {
    using Shape = RecordShape<R>;
    static_assert(Shape::keys.size() <= 32 && Shape::required <= Shape::keys.size());
    simdjson::ondemand::object obj;
    if (v.get_object().get(obj)) return Step::Syntax;
    ++depth_;
    std::uint32_t seen = 0;
    for (auto member : obj) {
      simdjson::ondemand::field f;
      std::string_view key;
      if (std::move(member).get(f)) return Step::Syntax;
      const std::size_t key_open = offset_of(f.key().raw()) - 1;  // unescaping consumes the raw key
      if (f.unescaped_key().get(key)) return Step::Syntax;
      const std::size_t i = key_index(Shape::keys, key);
      if (i == Shape::keys.size()) {
        if (skip_value(f.value()) != Step::Ok) return Step::Syntax;
        continue;
      }
      if (seen & (1u << i)) return data_fault(string_close(key_open), fmt::format("duplicate field `{}`", key));
      seen |= 1u << i;
      path_.push_key(Shape::keys[i]);
      const Step s = Shape::read_field(*this, out, i, f.value());
      path_.pop();
      if (s != Step::Ok) return s;
    }
    --depth_;
    for (std::size_t i = 0; i < Shape::required; ++i) {
      if (!(seen & (1u << i))) return data_fault(closing_bracket(), fmt::format("missing field `{}`", Shape::keys[i]));
    }
    return Step::Ok;
  }

  template <class R>
  Step read_record_array(Value& v, R& out) {
    using Shape = RecordShape<R>;
    simdjson::ondemand::array arr;
    if (v.get_array().get(arr)) return Step::Syntax;
    ++depth_;
    constexpr std::size_t fields = Shape::keys.size();
    std::size_t count = 0;
    for (auto element : arr) {
      Value ev;
      if (element.get(ev)) return Step::Syntax;
      path_.push_index(count);
      // Elements past the last field are still walked (they must be valid
      // JSON) so that the length reported is the real one.
      const Step s = count < fields ? Shape::read_field(*this, out, count, ev) : skip_value(ev);
      path_.pop();
      if (s != Step::Ok) return s;
      ++count;
    }
    --depth_;
    if (count < Shape::required || count > fields) {
      return data_fault(closing_bracket(), fmt::format("invalid length {}, expected struct {} with {} elements", count,
                                                       Shape::name, fields));
    }
    return Step::Ok;
  }

  // Index of `key` in `keys`, or keys.size().
  template <class Keys>
  static std::size_t key_index(const Keys& keys, std::string_view key) {
    std::size_t i = 0;
    while (i < keys.size() && keys[i] != key) ++i;
    return i;
  }

  static std::string_view token(Value& v) { return v.raw_json_token(); }
  std::size_t offset_of(const char* p) const { return static_cast<std::size_t>(p - text_.data()); }
  // Offset of the closing quote of the string whose opening quote is at `open`.
  std::size_t string_close(std::size_t open) const;
  // Offset of the bracket the iterator has just stepped over.
  std::size_t closing_bracket();
  // unexpected() for a scalar document: always the wrong type, say which.
  Step unexpected_document(std::string_view expected);
  template <class GetString>
  Step unexpected_token(std::string_view tok, GetString&& get_string, std::string_view expected);

  bool scan_byte_array(std::size_t open, std::vector<std::uint8_t>& out);
  bool scan_compact_bytes(const char* p, const char* close, std::uint8_t*& written);
  bool scan_spaced_bytes(const char* p, const char* close, std::uint8_t*& written);

  std::string_view text_;
  simdjson::ondemand::document& doc_;
  JsonPath path_;
  DataFault fault_;
  int depth_ = 0;                      // containers entered, for the nesting limit of skipped values
  std::vector<std::uint8_t> scratch_;  // byte arrays, before they are copied out
};

// ---------------------------------------------------------------------------
// Driver

struct ReadFailure {
  bool syntax;         // a grammar fault (else shape, type or value)
  std::size_t offset;  // byte of the fault; text.size() at end of input
  std::string path;
  std::string message;
};

// Bodies up to this size reuse a per-thread parser; a larger one (a push or a
// bundle may be tens of megabytes) gets its own so that its index buffers are
// freed with it.
inline constexpr std::size_t REUSED_PARSER_MAX_BYTES = 1 << 20;

// The parser for a document of `size` bytes: the thread's own, or a new one
// left in `own`.
simdjson::ondemand::parser& parser_for(std::size_t size, std::unique_ptr<simdjson::ondemand::parser>& own);

// One reading of `padded` into `out` with `read(RecordReader&, T&)`; returns
// the data fault, if any. `step` tells whether it read to the end, met a data
// fault or met a grammar fault.
template <class T, class Read>
std::optional<ReadFailure> read_once(simdjson::padded_string_view padded, T& out, Read& read, Step& step) {
  std::unique_ptr<simdjson::ondemand::parser> own;
  simdjson::ondemand::parser& parser = parser_for(padded.length(), own);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) {
    step = Step::Syntax;
    return std::nullopt;
  }
  RecordReader reader(std::string_view(padded.data(), padded.length()), doc);
  step = read(reader, out);
  if (step != Step::Data) return std::nullopt;
  const DataFault& f = reader.fault();
  return ReadFailure{false, f.offset, f.path, f.message};
}

// Reads `padded` into `out` with `read(RecordReader&, T&)`; on failure, the
// first fault in reading order.
template <class T, class Read>
std::optional<ReadFailure> read_json(simdjson::padded_string_view padded, T& out, Read&& read) {
  const std::string_view text(padded.data(), padded.length());
  Step step = Step::Ok;
  if (auto fault = read_once(padded, out, read, step)) return fault;
  if (step == Step::Ok) return std::nullopt;

  // A grammar fault: find and word the first one. A data fault before it
  // still wins, and the parser may have stopped short of it (a root bracket
  // left unclosed, a value run into the next token): read again the part
  // before the grammar fault, closed with the brackets open there (faults
  // those brackets cause lie at or after the cut and are ignored).
  auto syntax = find_syntax_fault(text);
  if (!syntax) return ReadFailure{true, 0, {}, "invalid JSON"};  // the two readers disagree; not expected
  if (syntax->cut > 0) {
    simdjson::padded_string prefix(syntax->cut + syntax->closers.size());
    std::memcpy(prefix.data(), text.data(), syntax->cut);
    std::memcpy(prefix.data() + syntax->cut, syntax->closers.data(), syntax->closers.size());
    T partial{};
    Step prefix_step = Step::Ok;
    auto fault = read_once(prefix, partial, read, prefix_step);  // offsets below the cut match `text`
    if (fault && fault->offset < syntax->cut) return fault;
  }
  return ReadFailure{true, syntax->offset, std::move(syntax->path), std::move(syntax->message)};
}

// The rejection of a body `text` for `failure`, its path included.
http::JsonRejection to_rejection(std::string_view text, const ReadFailure& failure);

// Decodes a request body holding one record R.
template <class R>
boost::system::result<R, http::JsonRejection> decode_record(simdjson::padded_string_view body) {
  R out{};
  if (auto failure = read_json(body, out, [](RecordReader& r, R& o) { return r.read_root(o); })) {
    return to_rejection(std::string_view(body.data(), body.length()), *failure);
  }
  return out;
}

}  // namespace tarnwick::relay::json
