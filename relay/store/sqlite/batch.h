// Internal to the store: the records of one write, viewed without copying,
// and what each list newly stored.
#pragma once

#include "relay/base/records.h"

#include <cstdint>
#include <span>

namespace tarnwick::relay {

struct PushBatchView {
  std::span<const RelayOp> ops{};
  std::span<const RelayCheckpoint> checkpoints{};
  std::span<const RelaySnapshot> snapshots{};
  std::span<const RelayApproval> approvals{};
  std::span<const RelayAudit> audits{};

  static PushBatchView of(const PushOpsRequest& r) {
    return {r.ops, r.checkpoints, r.snapshots, r.approvals, r.audits};
  }
  std::size_t size() const {
    return ops.size() + checkpoints.size() + snapshots.size() + approvals.size() + audits.size();
  }
};

struct BatchCounts {
  std::uint64_t ops = 0;
  std::uint64_t checkpoints = 0;
  std::uint64_t snapshots = 0;
  std::uint64_t approvals = 0;
  std::uint64_t audits = 0;
};

}  // namespace tarnwick::relay
