// The pull's query string: percent-decoding into pairs, PullOpsQuery::from_query,
// and the since maps it carries (parse_since_map).
//
// Input: a selector byte, then the text. An even selector reads the text as a
// raw query string (what follows "?" in the request target) and decodes the
// since maps the query holds; an odd one reads it as one since map.
//
// What must hold:
//   pairs      the pairs come back from a percent-encoding of themselves,
//              whatever bytes they hold.
//   query      parameters it does not list change nothing, whatever bytes
//              they hold; a listed value that is not UTF-8 is refused, by
//              name; an accepted query
//              holds each listed parameter's only value, comes back from the
//              pairs that spell it, and wait_ms is the value's number; a
//              listed name given twice is refused.
//   since map  the checks of every body decoder (json_fuzz_support.h); an
//              accepted map is the last value of each key as simdjson's DOM
//              reads the text, and comes back from its own JSON; every object
//              of unsigned integers simdjson reads must be accepted (unless a
//              "-0" may hide among them: simdjson reads it as 0).
#include "fuzz/json_fuzz_support.h"
#include "http/query.h"
#include "relay/base/records.h"
#include "relay/sync/records_json.h"

#include <array>
#include <map>

using namespace tarnwick;
using namespace tarnwick::relay;
using namespace tarnwick::relay::fuzz;

namespace {

constexpr std::array<std::string_view, 4> LISTED = {"since", "checkpoint_since", "checkpoints_only", "wait_ms"};

bool listed(std::string_view name) { return std::find(LISTED.begin(), LISTED.end(), name) != LISTED.end(); }

// The one call the pull handler makes to split a query into pairs.
http::QueryPairs decoded_pairs(std::string_view raw) { return http::decode_query(raw); }

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 15];
    }
  }
  return out;
}

std::string encode_query(const http::QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += percent_encode(name) + "=" + percent_encode(value);
  }
  return out;
}

bool same(const boost::system::result<PullOpsQuery, std::string>& a,
          const boost::system::result<PullOpsQuery, std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

// The number a decimal text means, leading '+' and zeros aside.
std::string canonical_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return std::string(text);
}

void check_query(const http::QueryPairs& pairs) {
  const auto query = PullOpsQuery::from_query(pairs);

  http::QueryPairs only_listed;
  std::map<std::string, int> count;
  for (const auto& pair : pairs) {
    if (!listed(pair.first)) continue;
    only_listed.push_back(pair);
    ++count[pair.first];
  }
  FUZZ_CHECK(same(PullOpsQuery::from_query(only_listed), query));
  const bool repeated = std::any_of(count.begin(), count.end(), [](const auto& c) { return c.second > 1; });
  if (repeated) FUZZ_CHECK(!query);
  const auto not_utf8 = std::find_if(only_listed.begin(), only_listed.end(),
                                     [](const auto& pair) { return !http::is_utf8(pair.second); });
  if (not_utf8 != only_listed.end()) {
    FUZZ_CHECK(!query && query.error().find("invalid UTF-8 in query parameter") != std::string::npos);
  }
  if (!query) {
    FUZZ_CHECK(!query.error().empty());
    return;
  }
  for (const auto& [name, value] : only_listed) FUZZ_CHECK(http::is_utf8(name) && http::is_utf8(value));

  auto value_of = [&](std::string_view name) -> const std::string* {
    for (const auto& [n, v] : only_listed) {
      if (n == name) return &v;
    }
    return nullptr;
  };
  const std::string* since = value_of("since");
  const std::string* checkpoint_since = value_of("checkpoint_since");
  const std::string* checkpoints_only = value_of("checkpoints_only");
  const std::string* wait_ms = value_of("wait_ms");
  FUZZ_CHECK(query->since.has_value() == (since != nullptr) && (!since || *query->since == *since));
  FUZZ_CHECK(query->checkpoint_since.has_value() == (checkpoint_since != nullptr) &&
             (!checkpoint_since || *query->checkpoint_since == *checkpoint_since));
  FUZZ_CHECK(query->checkpoints_only.has_value() == (checkpoints_only != nullptr));
  if (checkpoints_only) FUZZ_CHECK(*checkpoints_only == (*query->checkpoints_only ? "true" : "false"));
  FUZZ_CHECK(query->wait_ms.has_value() == (wait_ms != nullptr));
  if (wait_ms) FUZZ_CHECK(canonical_number(*wait_ms) == std::to_string(*query->wait_ms));

  http::QueryPairs spelled;
  if (query->since) spelled.emplace_back("since", *query->since);
  if (query->checkpoint_since) spelled.emplace_back("checkpoint_since", *query->checkpoint_since);
  if (query->checkpoints_only) spelled.emplace_back("checkpoints_only", *query->checkpoints_only ? "true" : "false");
  if (query->wait_ms) spelled.emplace_back("wait_ms", std::to_string(*query->wait_ms));
  const auto again = PullOpsQuery::from_query(spelled);
  FUZZ_CHECK(again && *again == *query);
}

// The map simdjson's DOM reads from `text`, if it is an object of unsigned
// integers; a repeated key keeps its later value.
std::optional<SeqMap> dom_map(std::string_view text) {
  const simdjson::padded_string padded(text);
  simdjson::dom::object object;
  if (dom_parser().parse(padded).get(object)) return std::nullopt;
  SeqMap out;
  for (auto [key, value] : object) {
    std::uint64_t v = 0;
    if (value.is_uint64()) {
      v = value.get_uint64().value_unsafe();
    } else {
      return std::nullopt;
    }
    out.insert_or_assign(std::string(key), v);
  }
  return out;
}

std::string map_json(const SeqMap& map) {
  std::string out = "{";
  for (const auto& [key, value] : map) {
    if (out.size() > 1) out += ',';
    put_string(out, key);
    out += ':';
    put_u64(out, value);
  }
  return out + "}";
}

void check_since_map(std::string_view text) {
  const auto map = parse_since_map(text);
  check_grammar_agrees(text);
  const auto dom = dom_map(text);
  if (dom && text.find('-') == std::string_view::npos) FUZZ_CHECK(map.has_value());
  if (!map) {
    check_position(text, map.error());
    return;
  }
  FUZZ_CHECK(http::is_utf8(text) && !json::find_syntax_fault(text));
  FUZZ_CHECK(dom && *dom == *map);
  for (const auto& entry : *map) FUZZ_CHECK(http::is_utf8(entry.first));
  const auto again = parse_since_map(map_json(*map));
  FUZZ_CHECK(again && *again == *map);
}

void check_raw_query(std::string_view raw) {
  const auto pairs = decoded_pairs(raw);
  FUZZ_CHECK(decoded_pairs(encode_query(pairs)) == pairs);

  check_query(pairs);
  const auto query = PullOpsQuery::from_query(pairs);
  if (!query) return;
  if (query->since) check_since_map(*query->since);
  if (query->checkpoint_since) check_since_map(*query->checkpoint_since);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_raw_query(text);
  } else {
    check_since_map(text);
  }
  return 0;
}
