/*
 * Turns the JSON of pushes and since maps, and the query of a pull, into the relay's record types.
 * The RecordShape specialisations are tables that tell the record reader which keys a record has
 * and how to read each; the shape of a push nests the others through read_list. Since maps have
 * free keys, so they go through read_map instead. A pull is decoded in two steps: from_query keeps
 * the since maps as raw text, and parse_since_map reads such a text later.
 */
#include "relay/sync/records_json.h"

#include "relay/sync/json_record_reader.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>

namespace tarnwick::relay {
namespace json {

// Record shapes: key names in table order, how many of them (a prefix) are
// required, the name used in "invalid length" and "invalid type" texts, and
// how each field is read.

template <>
struct RecordShape<RelayOp> {
  static constexpr std::string_view name = "RelayOp";
  // The position of a key here is the index that read_field switches on, so the two must be
  // changed together; swapping "seq" and "payload" here alone would read each with the other's
  // reader.
  static constexpr std::array<std::string_view, 3> keys{"device_id", "seq", "payload"};
  static constexpr std::size_t required = 3;
  static Step read_field(RecordReader& r, RelayOp& out, std::size_t i, RecordReader::Value& v) {
    switch (i) {
      case 0: return r.read_string(v, out.device_id);
      case 1: return r.read_u64(v, out.seq);
      default: return r.read_byte_array(v, out.payload);
    }
  }
};
template <>
struct RecordShape<RelayCheckpoint> {
  static constexpr std::string_view name = "RelayCheckpoint";
  static constexpr std::array<std::string_view, 4> keys{"device_id", "timestamp", "payload", "device_seq"};
  // Leaves out the last key: device_seq may be absent, and RelayCheckpoint starts it at 0. A new
  // optional key has to go after the required ones, since only a prefix can be required.
  static constexpr std::size_t required = 3;
  static Step read_field(RecordReader& r, RelayCheckpoint& out, std::size_t i, RecordReader::Value& v) {
    switch (i) {
      case 0: return r.read_string(v, out.device_id);
      case 1: return r.read_u64(v, out.timestamp);
      case 2: return r.read_byte_array(v, out.payload);
      default: return r.read_u64(v, out.device_seq);
    }
  }
};
template <>
struct RecordShape<RelaySnapshot> {
  static constexpr std::string_view name = "RelaySnapshot";
  static constexpr std::array<std::string_view, 3> keys{"device_id", "created_at", "payload"};
  static constexpr std::size_t required = 3;
  static Step read_field(RecordReader& r, RelaySnapshot& out, std::size_t i, RecordReader::Value& v) {
    switch (i) {
      case 0: return r.read_string(v, out.device_id);
      case 1: return r.read_u64(v, out.created_at);
      default: return r.read_byte_array(v, out.payload);
    }
  }
};
template <>
struct RecordShape<RelayApproval> {
  static constexpr std::string_view name = "RelayApproval";
  static constexpr std::array<std::string_view, 3> keys{"request_id", "updated_at", "payload"};
  static constexpr std::size_t required = 3;
  static Step read_field(RecordReader& r, RelayApproval& out, std::size_t i, RecordReader::Value& v) {
    switch (i) {
      case 0: return r.read_string(v, out.request_id);
      case 1: return r.read_u64(v, out.updated_at);
      default: return r.read_byte_array(v, out.payload);
    }
  }
};
template <>
struct RecordShape<RelayAudit> {
  static constexpr std::string_view name = "RelayAudit";
  static constexpr std::array<std::string_view, 3> keys{"audit_id", "timestamp", "payload"};
  static constexpr std::size_t required = 3;
  static Step read_field(RecordReader& r, RelayAudit& out, std::size_t i, RecordReader::Value& v) {
    switch (i) {
      case 0: return r.read_string(v, out.audit_id);
      case 1: return r.read_u64(v, out.timestamp);
      default: return r.read_byte_array(v, out.payload);
    }
  }
};
template <>
struct RecordShape<PushOpsRequest> {
  static constexpr std::string_view name = "PushOpsRequest";
  static constexpr std::array<std::string_view, 5> keys{"ops", "checkpoints", "snapshots", "approvals", "audits"};
  // Only "ops" must be present. The other four lists start out empty in PushOpsRequest.
  static constexpr std::size_t required = 1;
  static Step read_field(RecordReader& r, PushOpsRequest& out, std::size_t i, RecordReader::Value& v) {
    switch (i) {
      case 0: return r.read_list(v, out.ops);
      case 1: return r.read_list(v, out.checkpoints);
      case 2: return r.read_list(v, out.snapshots);
      case 3: return r.read_list(v, out.approvals);
      default: return r.read_list(v, out.audits);
    }
  }
};

}  // namespace json

namespace {

// A since map: device id -> u64, a repeated id keeping the later value.
json::Step read_seq_map(json::RecordReader& r, SeqMap& out) {
  return r.read_document(
      [&](json::RecordReader::Value& v) {
        return r.read_map(v, "a map", [&](std::string_view key, json::RecordReader::Value& value) {
          std::uint64_t seq = 0;
          const json::Step s = r.read_u64(value, seq);
          // The entry is stored only when its number was read. Otherwise the step is handed back
          // for the reader to act on, and the map is left without a made-up 0 for that id.
          if (s == json::Step::Ok) out.insert_or_assign(std::string(key), seq);
          return s;
        });
      },
      [] { return std::string("a map"); });
}

// Rust-style unsigned parse of a query value (a leading '+' is allowed).
boost::system::result<std::uint64_t, std::string> parse_u64_text(std::string_view s) {
  if (s.empty()) return std::string("cannot parse integer from empty string");
  if (s.front() == '+') {
    s.remove_prefix(1);
    // A sign alone has its own check, because the loop below would run zero times and return 0.
    if (s.empty()) return std::string("invalid digit found in string");
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before the multiplication so that v cannot wrap: 18446744073709551615 passes, and
    // one more is refused.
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
  return json::decode_record<PushOpsRequest>(body);
}

boost::system::result<SeqMap, std::string> parse_since_map(std::string_view text) {
  // simdjson may read past the end of its input, so the text is copied into a padded buffer. The
  // copy holds the same bytes from the same start, so a failure's offset can be applied to the
  // original text below.
  simdjson::padded_string padded(text);
  SeqMap out;
  if (auto failure = json::read_json(padded, out, read_seq_map)) {
    // The pull handler's decoder has no path tracking: position only.
    return json::rejection_text(text, failure->offset, {}, failure->message);
  }
  return out;
}

// Takes the pairs in order and stops at the first one it refuses. Names it doesn't know are
// ignored, and fields that were not given stay unset.
boost::system::result<PullOpsQuery, std::string> PullOpsQuery::from_query(const http::QueryPairs& pairs) {
  // Runs before any field is read, so a refusal for bad UTF-8 comes ahead of one for a duplicate
  // or malformed value.
  if (auto bad = http::check_utf8(pairs, {"since", "checkpoint_since", "checkpoints_only", "wait_ms"}))
    return refuse(std::move(*bad));
  PullOpsQuery q;
  for (const auto& [name, value] : pairs) {
    if (name == "since") {
      // The optional itself records that the name was seen, so an empty "since=" counts as given
      // and a second one is refused.
      if (q.since) return duplicate(name);
      q.since = value;
    } else if (name == "checkpoint_since") {
      if (q.checkpoint_since) return duplicate(name);
      q.checkpoint_since = value;
    } else if (name == "checkpoints_only") {
      // Tests whether a value is present, not whether it is true: checkpoints_only=false given
      // twice is a duplicate too.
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
