// The sync records that devices exchange through the relay. The same value
// types pass between the endpoints, the store and the stateless forward hub.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

// Device id -> highest sequence number (version vector, since maps).
using SeqMap = std::unordered_map<std::string, std::uint64_t>;

struct PushOpsRequest {
  std::vector<RelayOp> ops;
  std::vector<RelayCheckpoint> checkpoints;
  std::vector<RelaySnapshot> snapshots;
  std::vector<RelayApproval> approvals;
  std::vector<RelayAudit> audits;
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
};

}  // namespace tarnwick::relay
