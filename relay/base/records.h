// The sync records that devices exchange through the relay. The same value
// types pass between the endpoints, the store and the stateless forward hub.
#pragma once

#include "http/query.h"

#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace simdjson {
class padded_string_view;
}
namespace tarnwick::http {
struct JsonRejection;
}

namespace tarnwick::relay {

using Bytes = std::vector<std::uint8_t>;

struct RelayOp {
  std::string device_id;
  std::uint64_t seq = 0;
  Bytes payload;
  friend bool operator==(const RelayOp&, const RelayOp&) = default;
};

struct RelayCheckpoint {
  std::string device_id;
  std::uint64_t timestamp = 0;
  Bytes payload;
  std::uint64_t device_seq = 0;
  friend bool operator==(const RelayCheckpoint&, const RelayCheckpoint&) = default;
};

struct RelaySnapshot {
  std::string device_id;
  std::uint64_t created_at = 0;
  Bytes payload;
  friend bool operator==(const RelaySnapshot&, const RelaySnapshot&) = default;
};

struct RelayApproval {
  std::string request_id;
  std::uint64_t updated_at = 0;
  Bytes payload;
  friend bool operator==(const RelayApproval&, const RelayApproval&) = default;
};

struct RelayAudit {
  std::string audit_id;
  std::uint64_t timestamp = 0;
  Bytes payload;
  friend bool operator==(const RelayAudit&, const RelayAudit&) = default;
};

// Hashes std::string and std::string_view alike, so that a lookup by a view
// copies nothing.
struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Device id -> highest sequence number (version vector, since maps).
using SeqMap = std::unordered_map<std::string, std::uint64_t, StringKeyHash, std::equal_to<>>;

struct PushOpsRequest {
  std::vector<RelayOp> ops;
  std::vector<RelayCheckpoint> checkpoints;
  std::vector<RelaySnapshot> snapshots;
  std::vector<RelayApproval> approvals;
  std::vector<RelayAudit> audits;

  // Decodes a push body (object or array form); records_json.cc. The
  // rejection names the path, line and column of the first fault met.
  static boost::system::result<PushOpsRequest, http::JsonRejection> from_json(simdjson::padded_string_view body);

  friend bool operator==(const PushOpsRequest&, const PushOpsRequest&) = default;
};

struct PushOpsResponse {
  std::uint64_t accepted = 0;
};

struct RegisterResponse {
  bool registered = false;
};

struct PullOpsResponse {
  SeqMap version_vector;
  std::vector<RelayOp> ops;
  std::vector<RelayCheckpoint> checkpoints;
  bool checkpoints_has_more = false;
  std::vector<RelaySnapshot> snapshots;
  std::vector<RelayApproval> approvals;
  std::vector<RelayAudit> audits;
};

// Query string of a pull; since maps stay raw JSON texts, decoded by the handler.
struct PullOpsQuery {
  std::optional<std::string> since;
  std::optional<std::string> checkpoint_since;
  std::optional<bool> checkpoints_only;
  std::optional<std::uint64_t> wait_ms;

  // Reads the decoded query pairs; unknown names are ignored, a repeated or
  // malformed parameter is refused with its message. records_json.cc.
  static boost::system::result<PullOpsQuery, std::string> from_query(const http::QueryPairs& pairs);

  friend bool operator==(const PullOpsQuery&, const PullOpsQuery&) = default;
};

}  // namespace tarnwick::relay
