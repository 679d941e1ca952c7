#include "relay/pairing/pairing_records.h"

#include "relay/sync/json_syntax.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace tarnwick::relay {
namespace {

namespace od = simdjson::ondemand;
using json::Number;

// Record shapes: the key names in table order (all of them required) and the
// name used in "invalid length" and "invalid type" texts.
template <class R>
struct Shape;

template <>
struct Shape<PairSessionCreateRequest> {
  static constexpr std::string_view name = "PairSessionCreateRequest";
  static constexpr std::array<std::string_view, 5> keys{"vault_id", "host_device_id", "host_spake_msg_b64",
                                                        "challenge_b64", "ttl_ms"};
};
template <>
struct Shape<core::PairClientAuthPayload> {
  static constexpr std::string_view name = "PairClientAuthPayload";
  static constexpr std::array<std::string_view, 5> keys{"client_spake_msg_b64", "device_id", "exchange_key_b64",
                                                        "signing_key_b64", "proof_signature_b64"};
};
template <>
struct Shape<PairClientAuthSubmitRequest> {
  static constexpr std::string_view name = "PairClientAuthSubmitRequest";
  static constexpr std::array<std::string_view, 1> keys{"client_auth"};
};
template <>
struct Shape<PairConfirmRequest> {
  static constexpr std::string_view name = "PairConfirmRequest";
  static constexpr std::array<std::string_view, 1> keys{"accepted"};
};
template <>
struct Shape<PairBundleUploadRequest> {
  static constexpr std::string_view name = "PairBundleUploadRequest";
  static constexpr std::array<std::string_view, 1> keys{"bundle_b64"};
};

template <class R>
int key_index(std::string_view key) {
  const auto& keys = Shape<R>::keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Outcome of reading one value. On Syntax the reader only knows that the
// grammar refuses something here; the driver then locates and words the
// first grammar fault with json::find_syntax_fault.
enum class Step { Ok, Data, Syntax };

struct DataFault {
  std::size_t offset = 0;
  std::string path;
  std::string message;
};

// One pass over the ondemand iterator. Every token passed is checked, so a
// data fault it reports has no grammar fault before it.
class Reader {
 public:
  Reader(std::string_view text, od::document& doc) : text_(text), doc_(doc) {}

  const DataFault& fault() const { return fault_; }

  template <class R>
  Step read_root(R& out) {
    std::size_t first = 0;
    while (first < text_.size() && json::is_space(text_[first])) ++first;
    if (first == text_.size()) return Step::Syntax;
    if (text_[first] != '{' && text_[first] != '[') {
      // A scalar document is always the wrong type; say which.
      std::string_view tok;
      if (doc_.raw_json_token().get(tok)) return Step::Syntax;
      return unexpected_token(
          tok, [&](std::string_view& s) { return doc_.get_string().get(s); },
          fmt::format("struct {}", Shape<R>::name));
    }
    od::value v;
    if (doc_.get_value().get(v)) return Step::Syntax;
    if (Step s = read_record(v, out); s != Step::Ok) return s;
    // Anything but whitespace after the document is a grammar fault.
    if (doc_.current_location().error() != simdjson::OUT_OF_BOUNDS) return Step::Syntax;
    return Step::Ok;
  }

 private:
  // --- faults ------------------------------------------------------------

  Step data(std::size_t offset, std::string message) {
    fault_ = {offset, path_.str(), std::move(message)};
    return Step::Data;
  }

  std::size_t offset_of(const char* p) const { return static_cast<std::size_t>(p - text_.data()); }
  static std::string_view token(od::value& v) { return v.raw_json_token(); }

  // Offset of the closing quote of the string whose opening quote is at `open`.
  std::size_t string_close(std::size_t open) const {
    std::size_t j = open + 1;
    while (j < text_.size() && text_[j] != '"') j += text_[j] == '\\' ? 2 : 1;
    return j;
  }

  // Offset of the bracket the iterator has just stepped over.
  std::size_t closing_bracket() {
    std::size_t end = text_.size();
    const char* next = nullptr;
    if (!doc_.current_location().get(next)) end = offset_of(next);
    while (end > 0 && json::is_space(text_[end - 1])) --end;
    return end == 0 ? 0 : end - 1;
  }

  // "invalid type: <what the token is>, expected <expected>"; Syntax when the
  // token is no valid JSON value. Reported on the token's last character
  // (strings: the closing quote), containers on their opening bracket.
  template <class GetString>
  Step unexpected_token(std::string_view tok, GetString&& get_string, std::string_view expected) {
    const std::size_t off = offset_of(tok.data());
    const std::string_view t = json::trim_space(tok);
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
        met = json::describe_string(s);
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
    return unexpected_token(token(v), [&](std::string_view& s) { return v.get_string().get(s); }, expected);
  }

  // --- scalars -----------------------------------------------------------

  Step read_u64(od::value& v, std::uint64_t& out) {
    const std::string_view tok = token(v);
    if (tok[0] != '-' && (tok[0] < '0' || tok[0] > '9')) return unexpected(v, "u64");
    const std::string_view t = json::trim_space(tok);
    const std::size_t last = offset_of(t.data()) + t.size() - 1;
    const Number n = json::classify_number(t);
    switch (n.kind) {
      case Number::Kind::Unsigned:
        out = n.unsigned_value;
        return Step::Ok;
      case Number::Kind::Negative:
        return data(last, fmt::format("invalid value: {}, expected u64", json::describe_negative(n.negative_value)));
      case Number::Kind::Float:
        return data(last, fmt::format("invalid type: {}, expected u64", json::describe_float(n.float_value)));
      default:
        return Step::Syntax;
    }
  }

  Step read_bool(od::value& v, bool& out) {
    const std::string_view t = json::trim_space(token(v));
    if (t == "true" || t == "false") {
      out = t == "true";
      return Step::Ok;
    }
    return unexpected(v, "a boolean");
  }

  Step read_string(od::value& v, std::string& out) {
    if (token(v)[0] != '"') return unexpected(v, "a string");
    std::string_view s;
    if (v.get_string().get(s)) return Step::Syntax;
    out.assign(s);
    return Step::Ok;
  }

  template <class U>
  Step read_uuid(od::value& v, U& out) {
    const std::string_view tok = token(v);
    if (tok[0] != '"') return unexpected(v, "a UUID string");
    std::string_view s;
    if (v.get_string().get(s)) return Step::Syntax;
    auto parsed = http::parse_uuid(s);
    if (!parsed) return data(string_close(offset_of(tok.data())), "UUID parsing failed: " + parsed.error());
    if constexpr (std::is_same_v<U, http::Uuid>) {
      out = *parsed;
    } else {
      out = to_machine_uuid(*parsed);
    }
    return Step::Ok;
  }

  // --- records -----------------------------------------------------------

  Step read_field(PairSessionCreateRequest& r, int i, od::value& v) {
    switch (i) {
      case 0: return read_uuid(v, r.vault_id);
      case 1: return read_uuid(v, r.host_device_id);
      case 2: return read_string(v, r.host_spake_msg_b64);
      case 3: return read_string(v, r.challenge_b64);
      default: return read_u64(v, r.ttl_ms);
    }
  }
  Step read_field(core::PairClientAuthPayload& r, int i, od::value& v) {
    switch (i) {
      case 0: return read_string(v, r.client_spake_msg_b64);
      case 1: return read_uuid(v, r.device_id);
      case 2: return read_string(v, r.exchange_key_b64);
      case 3: return read_string(v, r.signing_key_b64);
      default: return read_string(v, r.proof_signature_b64);
    }
  }
  Step read_field(PairClientAuthSubmitRequest& r, int, od::value& v) { return read_record(v, r.client_auth); }
  Step read_field(PairConfirmRequest& r, int, od::value& v) { return read_bool(v, r.accepted); }
  Step read_field(PairBundleUploadRequest& r, int, od::value& v) { return read_string(v, r.bundle_b64); }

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
        if (skip_value(f.value()) != Step::Ok) return Step::Syntax;
        continue;
      }
      if (seen & (1u << i)) {
        return data(string_close(key_open), fmt::format("duplicate field `{}`", key));
      }
      seen |= 1u << i;
      path_.push_key(Shape<R>::keys[static_cast<std::size_t>(i)]);
      const Step s = read_field(out, i, f.value());
      path_.pop();
      if (s != Step::Ok) return s;
    }
    --depth_;
    for (std::size_t i = 0; i < Shape<R>::keys.size(); ++i) {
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
      // Elements past the last field are still walked (they must be valid
      // JSON) so that the length reported is the real one.
      const Step s = count < fields ? read_field(out, static_cast<int>(count), ev) : skip_value(ev);
      path_.pop();
      if (s != Step::Ok) return s;
      ++count;
    }
    --depth_;
    if (count != fields) {
      return data(closing_bracket(), fmt::format("invalid length {}, expected struct {} with {} elements", count,
                                                 Shape<R>::name, fields));
    }
    return Step::Ok;
  }

  // A value nobody reads (unknown key, surplus element), walked through so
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
  json::JsonPath path_;
  DataFault fault_;
  int depth_ = 0;  // containers entered, for the nesting limit of skipped values
};

// ---------------------------------------------------------------------------
// Driver

struct Failure {
  bool syntax;
  std::size_t offset;
  std::string path;
  std::string message;
};

// Bodies up to this size reuse a per-thread parser; a larger one (a bundle
// may be about 70 MB of text) gets its own so that its index buffers are
// freed with it.
constexpr std::size_t REUSED_PARSER_MAX_BYTES = 1 << 20;

template <class R>
std::optional<Failure> read_once(simdjson::padded_string_view padded, R& out, Step& step) {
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
  step = reader.read_root(out);
  if (step == Step::Data) return Failure{false, reader.fault().offset, reader.fault().path, reader.fault().message};
  return std::nullopt;
}

template <class R>
boost::system::result<R, http::JsonRejection> decode(simdjson::padded_string_view padded) {
  const std::string_view text(padded.data(), padded.length());
  auto reject = [&](const Failure& f) -> boost::system::result<R, http::JsonRejection> {
    return http::JsonRejection{f.syntax ? http::JsonRejection::Kind::Syntax : http::JsonRejection::Kind::Data,
                               json::rejection_text(text, f.offset, f.path, f.message)};
  };
  R out{};
  Step step = Step::Ok;
  if (auto fault = read_once(padded, out, step)) return reject(*fault);
  if (step == Step::Ok) return out;

  // A grammar fault. A data fault before it still wins, so read again the
  // part before the first grammar fault, closed with the brackets open there;
  // faults caused by those brackets lie at or after the cut and are ignored.
  auto syntax = json::find_syntax_fault(text);
  if (!syntax) return reject(Failure{true, 0, {}, "invalid JSON"});  // the two readers disagree; not expected
  if (syntax->cut > 0) {
    simdjson::padded_string prefix(syntax->cut + syntax->closers.size());
    std::memcpy(prefix.data(), text.data(), syntax->cut);
    std::memcpy(prefix.data() + syntax->cut, syntax->closers.data(), syntax->closers.size());
    R partial{};
    Step prefix_step = Step::Ok;
    auto fault = read_once(prefix, partial, prefix_step);  // offsets below the cut match `text`
    if (fault && fault->offset < syntax->cut) return reject(*fault);
  }
  return reject(Failure{true, syntax->offset, std::move(syntax->path), std::move(syntax->message)});
}

}  // namespace

boost::system::result<PairSessionCreateRequest, http::JsonRejection> PairSessionCreateRequest::from_json(
    simdjson::padded_string_view body) {
  return decode<PairSessionCreateRequest>(body);
}

boost::system::result<PairClientAuthSubmitRequest, http::JsonRejection> PairClientAuthSubmitRequest::from_json(
    simdjson::padded_string_view body) {
  return decode<PairClientAuthSubmitRequest>(body);
}

boost::system::result<PairConfirmRequest, http::JsonRejection> PairConfirmRequest::from_json(
    simdjson::padded_string_view body) {
  return decode<PairConfirmRequest>(body);
}

boost::system::result<PairBundleUploadRequest, http::JsonRejection> PairBundleUploadRequest::from_json(
    simdjson::padded_string_view body) {
  return decode<PairBundleUploadRequest>(body);
}

}  // namespace tarnwick::relay
