#include "relay/sync/records_json.h"

#include "relay/sync/json_syntax.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::relay {
namespace {

namespace od = simdjson::ondemand;
using json::JsonPath;
using json::Number;

// ---------------------------------------------------------------------------
// Record shapes: key names in table order, how many of them (a prefix) are
// required, and the name used in "invalid length" and "invalid type" texts.

template <class R>
struct Shape;

template <>
struct Shape<RelayOp> {
  static constexpr std::string_view name = "RelayOp";
  static constexpr std::array<std::string_view, 3> keys{"device_id", "seq", "payload"};
  static constexpr std::size_t required = 3;
};
template <>
struct Shape<RelayCheckpoint> {
  static constexpr std::string_view name = "RelayCheckpoint";
  static constexpr std::array<std::string_view, 4> keys{"device_id", "timestamp", "payload", "device_seq"};
  static constexpr std::size_t required = 3;
};
template <>
struct Shape<RelaySnapshot> {
  static constexpr std::string_view name = "RelaySnapshot";
  static constexpr std::array<std::string_view, 3> keys{"device_id", "created_at", "payload"};
  static constexpr std::size_t required = 3;
};
template <>
struct Shape<RelayApproval> {
  static constexpr std::string_view name = "RelayApproval";
  static constexpr std::array<std::string_view, 3> keys{"request_id", "updated_at", "payload"};
  static constexpr std::size_t required = 3;
};
template <>
struct Shape<RelayAudit> {
  static constexpr std::string_view name = "RelayAudit";
  static constexpr std::array<std::string_view, 3> keys{"audit_id", "timestamp", "payload"};
  static constexpr std::size_t required = 3;
};
template <>
struct Shape<PushOpsRequest> {
  static constexpr std::string_view name = "PushOpsRequest";
  static constexpr std::array<std::string_view, 5> keys{"ops", "checkpoints", "snapshots", "approvals", "audits"};
  static constexpr std::size_t required = 1;
};

template <class R>
int key_index(std::string_view key) {
  const auto& keys = Shape<R>::keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// The reader. One pass over the ondemand iterator; every token it passes is
// checked, so a data fault it reports has no grammar fault before it. When it
// meets something the grammar refuses it only says so (Step::Syntax): the
// caller then locates and words the grammar fault with json::find_syntax_fault.

enum class Step { Ok, Data, Syntax };

struct DataFault {
  std::size_t offset;
  std::string path;
  std::string message;
};

class Reader {
 public:
  Reader(std::string_view text, od::document& doc) : text_(text), doc_(doc) {}

  const DataFault& fault() const { return fault_; }
  // Whether reading got as far as the root value; until then the parser may
  // refuse a document for a fault that lies after a data fault.
  bool started() const { return started_; }

  Step read_push(PushOpsRequest& out) { return read_root(out); }
  Step read_seq_map(SeqMap& out) { return read_root(out); }

 private:
  // --- root --------------------------------------------------------------

  template <class T>
  Step read_root(T& out) {
    std::size_t first = 0;
    while (first < text_.size() && json::is_space(text_[first])) ++first;
    if (first == text_.size()) return Step::Syntax;
    Step s;
    if (text_[first] == '{' || text_[first] == '[') {
      od::value v;
      if (doc_.get_value().get(v)) return Step::Syntax;
      started_ = true;
      s = read_top(v, out);
    } else {
      // A scalar document is always the wrong type; say which.
      std::string_view tok;
      if (doc_.raw_json_token().get(tok)) return Step::Syntax;
      started_ = true;
      s = unexpected_scalar(tok, [&](std::string_view& str) { return doc_.get_string().get(str); },
                            expectation(out));
    }
    if (s != Step::Ok) return s;
    // Anything but whitespace after the document is a grammar fault.
    auto loc = doc_.current_location();
    if (loc.error() != simdjson::OUT_OF_BOUNDS) return Step::Syntax;
    return Step::Ok;
  }

  static std::string expectation(const PushOpsRequest&) { return "struct PushOpsRequest"; }
  static std::string expectation(const SeqMap&) { return "a map"; }

  Step read_top(od::value& v, PushOpsRequest& out) { return read_record(v, out); }

  Step read_top(od::value& v, SeqMap& out) {
    if (token(v)[0] != '{') return unexpected(v, "a map");
    od::object obj;
    if (v.get_object().get(obj)) return Step::Syntax;
    for (auto member : obj) {
      od::field f;
      std::string_view key;
      if (std::move(member).get(f) || f.unescaped_key().get(key)) return Step::Syntax;
      std::uint64_t value = 0;
      path_.push_key(key);
      Step s = read_unsigned(f.value(), value, UINT64_MAX, "u64");
      path_.pop();
      if (s != Step::Ok) return s;
      out.insert_or_assign(std::string(key), value);  // a repeated id keeps the later value
    }
    return Step::Ok;
  }

  // --- faults ------------------------------------------------------------

  Step data(std::size_t offset, std::string message) {
    fault_ = {offset, path_.str(), std::move(message)};
    return Step::Data;
  }

  std::size_t offset_of(const char* p) const { return static_cast<std::size_t>(p - text_.data()); }
  static std::string_view token(od::value& v) { return v.raw_json_token(); }

  // Offset of the closing quote of the string opening at `open`.
  std::size_t string_close(std::size_t open) const {
    std::size_t j = open + 1;
    while (j < text_.size() && text_[j] != '"') j += text_[j] == '\\' ? 2 : 1;
    return j;
  }

  // Offset of the bracket that the iterator has just stepped over.
  std::size_t closing_bracket() {
    std::size_t end = text_.size();
    const char* next = nullptr;
    if (!doc_.current_location().get(next)) end = offset_of(next);
    while (end > 0 && json::is_space(text_[end - 1])) --end;
    return end == 0 ? 0 : end - 1;
  }

  // "invalid type: {what the token is}, expected {expected}" for a token that
  // is not of the wanted kind; Syntax when the token is not valid JSON.
  template <class GetString>
  Step unexpected_scalar(std::string_view tok, GetString&& get_string, std::string_view expected) {
    const std::size_t off = offset_of(tok.data());
    const std::string_view t = json::trim_space(tok);
    if (t.empty()) return Step::Syntax;
    std::string met;
    std::size_t at = off + t.size() - 1;
    switch (t[0]) {
      case '[': met = "sequence"; at = off; break;
      case '{': met = "map"; at = off; break;
      case '"': {
        std::string_view s;
        if (get_string(s)) return Step::Syntax;
        met = json::describe_string(s);
        at = string_close(off);
        break;
      }
      case 't': case 'f': case 'n':
        if (t == "true" || t == "false") met = fmt::format("boolean `{}`", t);
        else if (t == "null") met = "null";
        else return Step::Syntax;
        break;
      default: {
        const Number n = json::classify_number(t);
        switch (n.kind) {
          case Number::Kind::Unsigned: met = json::describe_unsigned(n.unsigned_value); break;
          case Number::Kind::Negative: met = json::describe_negative(n.negative_value); break;
          case Number::Kind::Float: met = json::describe_float(n.float_value); break;
          default: return Step::Syntax;
        }
      }
    }
    return data(at, fmt::format("invalid type: {}, expected {}", met, expected));
  }

  Step unexpected(od::value& v, std::string_view expected) {
    return unexpected_scalar(token(v), [&](std::string_view& s) { return v.get_string().get(s); }, expected);
  }

  // --- scalars -----------------------------------------------------------

  Step read_unsigned(od::value& v, std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    const std::string_view tok = token(v);
    const char c = tok[0];
    if (c != '-' && (c < '0' || c > '9')) return unexpected(v, expected);
    const std::string_view t = json::trim_space(tok);
    const std::size_t last = offset_of(t.data()) + t.size() - 1;
    const Number n = json::classify_number(t);
    switch (n.kind) {
      case Number::Kind::Unsigned:
        if (n.unsigned_value > max) {
          return data(last, fmt::format("invalid value: {}, expected {}", json::describe_unsigned(n.unsigned_value),
                                        expected));
        }
        out = n.unsigned_value;
        return Step::Ok;
      case Number::Kind::Negative:
        return data(last,
                    fmt::format("invalid value: {}, expected {}", json::describe_negative(n.negative_value), expected));
      case Number::Kind::Float:
        return data(last,
                    fmt::format("invalid type: {}, expected {}", json::describe_float(n.float_value), expected));
      default:
        return Step::Syntax;
    }
  }

  Step read_string(od::value& v, std::string& out) {
    if (token(v)[0] != '"') return unexpected(v, "a string");
    std::string_view s;
    if (v.get_string().get(s)) return Step::Syntax;
    out.assign(s);
    return Step::Ok;
  }

  // --- payloads ----------------------------------------------------------

  Step read_payload(od::value& v, Bytes& out) {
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
      od::value ev;
      if (element.get(ev)) return Step::Syntax;
      std::uint64_t byte = 0;
      path_.push_index(index++);
      Step s = read_unsigned(ev, byte, 255, "u8");
      path_.pop();
      if (s != Step::Ok) return s;
      out.push_back(static_cast<std::uint8_t>(byte));
    }
    return Step::Ok;
  }

  // The common case, read straight from the text: "[" then integers 0..255
  // without leading zeros, separated by commas, then "]". Returns false,
  // without judging, on anything else.
  bool scan_byte_array(std::size_t open, Bytes& out) {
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

  // Reads one element of one to three digits at `s`; the byte after it is the
  // comma or bracket that ended it.
  static bool small_integer(const char* s, std::size_t length, std::uint8_t*& w) {
    if (length - 1 > 2) return false;  // empty (also wraps) or four digits and more
    std::uint32_t word;
    std::memcpy(&word, s, 4);  // may read past `close`: still the body or its padding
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

  // No whitespace: the commas are found 64 bytes at a time, so that elements
  // do not wait on one another.
  bool scan_compact_bytes(const char* p, const char* close, std::uint8_t*& written) {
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

  static std::uint64_t comma_mask(const char* block) {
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

  // The same with whitespace around elements, one byte at a time.
  bool scan_spaced_bytes(const char* p, const char* close, std::uint8_t*& written) {
    std::uint8_t* w = scratch_.data();
    while (json::is_space(*p)) ++p;
    if (p == close) {
      written = w;
      return true;
    }
    for (;;) {
      const char* digits = p;
      while (static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) ++p;
      if (!small_integer(digits, static_cast<std::size_t>(p - digits), w)) return false;
      while (json::is_space(*p)) ++p;
      if (p == close) break;
      if (*p != ',') return false;
      ++p;
      while (json::is_space(*p)) ++p;
    }
    written = w;
    return true;
  }

  // --- records -----------------------------------------------------------

  Step read_field(RelayOp& r, int i, od::value& v) {
    switch (i) {
      case 0: return read_string(v, r.device_id);
      case 1: return read_unsigned(v, r.seq, UINT64_MAX, "u64");
      default: return read_payload(v, r.payload);
    }
  }
  Step read_field(RelayCheckpoint& r, int i, od::value& v) {
    switch (i) {
      case 0: return read_string(v, r.device_id);
      case 1: return read_unsigned(v, r.timestamp, UINT64_MAX, "u64");
      case 2: return read_payload(v, r.payload);
      default: return read_unsigned(v, r.device_seq, UINT64_MAX, "u64");
    }
  }
  Step read_field(RelaySnapshot& r, int i, od::value& v) {
    switch (i) {
      case 0: return read_string(v, r.device_id);
      case 1: return read_unsigned(v, r.created_at, UINT64_MAX, "u64");
      default: return read_payload(v, r.payload);
    }
  }
  Step read_field(RelayApproval& r, int i, od::value& v) {
    switch (i) {
      case 0: return read_string(v, r.request_id);
      case 1: return read_unsigned(v, r.updated_at, UINT64_MAX, "u64");
      default: return read_payload(v, r.payload);
    }
  }
  Step read_field(RelayAudit& r, int i, od::value& v) {
    switch (i) {
      case 0: return read_string(v, r.audit_id);
      case 1: return read_unsigned(v, r.timestamp, UINT64_MAX, "u64");
      default: return read_payload(v, r.payload);
    }
  }
  Step read_field(PushOpsRequest& r, int i, od::value& v) {
    switch (i) {
      case 0: return read_list(v, r.ops);
      case 1: return read_list(v, r.checkpoints);
      case 2: return read_list(v, r.snapshots);
      case 3: return read_list(v, r.approvals);
      default: return read_list(v, r.audits);
    }
  }

  template <class R>
  Step read_list(od::value& v, std::vector<R>& out) {
    if (token(v)[0] != '[') return unexpected(v, "a sequence");
    od::array arr;
    if (v.get_array().get(arr)) return Step::Syntax;
    ++depth_;
    std::size_t index = 0;
    for (auto element : arr) {
      od::value ev;
      if (element.get(ev)) return Step::Syntax;
      path_.push_index(index++);
      Step s = read_record(ev, out.emplace_back());
      path_.pop();
      if (s != Step::Ok) return s;
    }
    --depth_;
    return Step::Ok;
  }

  template <class R>
  Step read_record(od::value& v, R& out) {
    const char c = token(v)[0];
    if (c == '{') return read_record_object(v, out);
    if (c == '[') return read_record_array(v, out);
    return unexpected(v, fmt::format("struct {}", Shape<R>::name));
  }

  template <class R>
  Step read_record_object(od::value& v, R& out) {
    od::object obj;
    if (v.get_object().get(obj)) return Step::Syntax;
    ++depth_;
    unsigned seen = 0;
    for (auto member : obj) {
      od::field f;
      std::string_view key;
      if (std::move(member).get(f)) return Step::Syntax;
      const std::size_t key_open = offset_of(f.key().raw()) - 1;  // unescaping consumes the raw key
      if (f.unescaped_key().get(key)) return Step::Syntax;
      const int i = key_index<R>(key);
      if (i < 0) {
        path_.push_key(key);
        Step s = skip_value(f.value());
        path_.pop();
        if (s != Step::Ok) return s;
        continue;
      }
      if (seen & (1u << i)) {
        return data(string_close(key_open), fmt::format("duplicate field `{}`", key));
      }
      seen |= 1u << i;
      path_.push_key(Shape<R>::keys[static_cast<std::size_t>(i)]);
      Step s = read_field(out, i, f.value());
      path_.pop();
      if (s != Step::Ok) return s;
    }
    --depth_;
    for (std::size_t i = 0; i < Shape<R>::required; ++i) {
      if (!(seen & (1u << i))) return data(closing_bracket(), fmt::format("missing field `{}`", Shape<R>::keys[i]));
    }
    return Step::Ok;
  }

  template <class R>
  Step read_record_array(od::value& v, R& out) {
    od::array arr;
    if (v.get_array().get(arr)) return Step::Syntax;
    ++depth_;
    constexpr std::size_t fields = Shape<R>::keys.size();
    std::size_t count = 0;
    for (auto element : arr) {
      od::value ev;
      if (element.get(ev)) return Step::Syntax;
      path_.push_index(count);
      // Elements past the last field are still read (and must be valid JSON)
      // so that the length reported is the real one.
      Step s = count < fields ? read_field(out, static_cast<int>(count), ev) : skip_value(ev);
      path_.pop();
      if (s != Step::Ok) return s;
      ++count;
    }
    --depth_;
    if (count < Shape<R>::required || count > fields) {
      return data(closing_bracket(), fmt::format("invalid length {}, expected struct {} with {} elements", count,
                                                 Shape<R>::name, fields));
    }
    return Step::Ok;
  }

  // A value nobody reads (unknown key, surplus element): walked through so
  // that its grammar is checked like everything else.
  Step skip_value(od::value& v) {
    const std::string_view tok = token(v);
    switch (tok[0]) {
      case '{': {
        if (depth_ >= json::MAX_DEPTH) return Step::Syntax;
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
        if (depth_ >= json::MAX_DEPTH) return Step::Syntax;
        od::array arr;
        if (v.get_array().get(arr)) return Step::Syntax;
        ++depth_;
        for (auto element : arr) {
          od::value ev;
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
        const std::string_view t = json::trim_space(tok);
        if (t == "true" || t == "false" || t == "null") return Step::Ok;
        const auto kind = json::classify_number(t).kind;
        return kind == Number::Kind::Invalid || kind == Number::Kind::OutOfRange ? Step::Syntax : Step::Ok;
      }
    }
  }

  std::string_view text_;
  od::document& doc_;
  JsonPath path_;
  DataFault fault_{};
  int depth_ = 0;  // containers entered, for the nesting limit of skipped values
  bool started_ = false;
  std::vector<std::uint8_t> scratch_;
};

// ---------------------------------------------------------------------------
// Driver

struct Failure {
  bool syntax;
  std::size_t offset;
  std::string path;
  std::string message;
};

// Bodies up to this size reuse a per-thread parser; larger ones get their own
// so that an 80 MiB body does not pin its index buffers for good.
constexpr std::size_t REUSED_PARSER_MAX_BYTES = 1 << 20;

template <class T>
std::optional<Failure> read_once(simdjson::padded_string_view padded, T& out, Step& step, bool& started) {
  const std::string_view text(padded.data(), padded.length());
  thread_local od::parser shared_parser;
  std::unique_ptr<od::parser> own;
  od::parser* parser = &shared_parser;
  if (padded.length() > REUSED_PARSER_MAX_BYTES) {
    own = std::make_unique<od::parser>();
    parser = own.get();
  }
  od::document doc;
  if (parser->iterate(padded).get(doc)) {
    step = Step::Syntax;
    return std::nullopt;
  }
  Reader reader(text, doc);
  if constexpr (std::is_same_v<T, PushOpsRequest>) step = reader.read_push(out);
  else step = reader.read_seq_map(out);
  started = reader.started();
  if (step == Step::Data) return Failure{false, reader.fault().offset, reader.fault().path, reader.fault().message};
  return std::nullopt;
}

// Reads `text` into `out`; on failure, the first fault in reading order.
template <class T>
std::optional<Failure> read_json(simdjson::padded_string_view padded, T& out) {
  const std::string_view text(padded.data(), padded.length());
  Step step = Step::Ok;
  bool started = false;
  if (auto fault = read_once(padded, out, step, started)) return fault;
  if (step == Step::Ok) return std::nullopt;

  // A grammar fault: find and word the first one. Once reading has started,
  // the reader checks every token in order and stops exactly there. When the
  // parser refused the document up front (invalid UTF-8, unclosed string), a
  // data fault before the grammar fault still wins: read again the part
  // before it, closed with the brackets open there (faults those brackets
  // cause lie at or after the cut and are ignored).
  auto syntax = json::find_syntax_fault(text);
  if (!syntax) return Failure{true, 0, {}, "invalid JSON"};  // the two readers disagree; not expected
  if (!started && syntax->cut > 0) {
    simdjson::padded_string prefix(syntax->cut + syntax->closers.size());
    std::memcpy(prefix.data(), text.data(), syntax->cut);
    std::memcpy(prefix.data() + syntax->cut, syntax->closers.data(), syntax->closers.size());
    T partial{};
    Step prefix_step = Step::Ok;
    bool prefix_started = false;
    auto fault = read_once(prefix, partial, prefix_step, prefix_started);  // offsets below the cut match `text`
    if (fault && fault->offset < syntax->cut) return fault;
  }
  return Failure{true, syntax->offset, std::move(syntax->path), std::move(syntax->message)};
}

// Rust-style unsigned parse of a query value (a leading '+' is allowed).
boost::system::result<std::uint64_t, std::string> parse_u64_text(std::string_view s) {
  if (s.empty()) return std::string("cannot parse integer from empty string");
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::string("invalid digit found in string");
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::string("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

using QueryResult = boost::system::result<PullOpsQuery, std::string>;

// PullOpsQuery is constructible from a string (its first member), so the
// error side is named explicitly.
QueryResult refuse(std::string message) { return QueryResult(boost::system::in_place_error, std::move(message)); }
QueryResult duplicate(std::string_view name) { return refuse(fmt::format("duplicate field `{}`", name)); }

}  // namespace

boost::system::result<PushOpsRequest, http::JsonRejection> PushOpsRequest::from_json(
    simdjson::padded_string_view body) {
  PushOpsRequest out;
  if (auto failure = read_json(body, out)) {
    const std::string_view text(body.data(), body.length());
    return http::JsonRejection{
        failure->syntax ? http::JsonRejection::Kind::Syntax : http::JsonRejection::Kind::Data,
        json::rejection_text(text, failure->offset, failure->path, failure->message)};
  }
  return out;
}

boost::system::result<SeqMap, std::string> parse_since_map(std::string_view text) {
  simdjson::padded_string padded(text);
  SeqMap out;
  if (auto failure = read_json(padded, out)) {
    // The pull handler's decoder has no path tracking: position only.
    return json::rejection_text(text, failure->offset, {}, failure->message);
  }
  return out;
}

boost::system::result<PullOpsQuery, std::string> PullOpsQuery::from_query(const http::QueryPairs& pairs) {
  PullOpsQuery q;
  for (const auto& [name, value] : pairs) {
    if (name == "since") {
      if (q.since) return duplicate(name);
      q.since = value;
    } else if (name == "checkpoint_since") {
      if (q.checkpoint_since) return duplicate(name);
      q.checkpoint_since = value;
    } else if (name == "checkpoints_only") {
      if (q.checkpoints_only) return duplicate(name);
      if (value == "true") q.checkpoints_only = true;
      else if (value == "false") q.checkpoints_only = false;
      else return refuse("provided string was not `true` or `false`");
    } else if (name == "wait_ms") {
      if (q.wait_ms) return duplicate(name);
      auto v = parse_u64_text(value);
      if (!v) return refuse(v.error());
      q.wait_ms = *v;
    }
  }
  return q;
}

}  // namespace tarnwick::relay
