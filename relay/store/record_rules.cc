/*
 * Range checks and arithmetic around a push and the TTL purge, with no state kept between calls.
 * Sums, products and differences stop at a bound instead of wrapping, because a wrapped total
 * could slip under the quota and a wrapped cutoff could let fresh records go. A push's ops and
 * checkpoints go through one shared check that stops at the first bad number.
 */
#include "relay/store/record_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace tarnwick::relay {
namespace {

constexpr std::uint64_t MS_PER_HOUR = 3600000;

RelayError seq_too_large(std::string_view field, std::string_view list, std::size_t index, std::uint64_t value) {
  return RelayError::bad_request(fmt::format("invalid `{}` in {}[{}]: {} is greater than the largest allowed value {}",
                                             field, list, index, value, MAX_STORED_SEQ));
}

}  // namespace

std::uint64_t system_wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t ttl_hours_to_ms(std::uint64_t ttl_hours) {
  // Dividing the maximum tests for overflow without causing it: 5124095576030 hours still fit, one
  // more saturates.
  if (ttl_hours > std::numeric_limits<std::uint64_t>::max() / MS_PER_HOUR) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return ttl_hours * MS_PER_HOUR;
}

RelayResult<void> validate_sequence_numbers(std::span<const RelayOp> ops,
                                            std::span<const RelayCheckpoint> checkpoints) {
  // Ops come first, so when both lists hold a bad number the error names the op.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].seq > MAX_STORED_SEQ) return seq_too_large("seq", "ops", i, ops[i].seq);
  }
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    const auto value = checkpoints[i].device_seq;
    if (value > MAX_STORED_SEQ) return seq_too_large("device_seq", "checkpoints", i, value);
  }
  return {};
}

RelayResult<void> validate_store_push(const PushOpsRequest& request) {
  return validate_sequence_numbers(request.ops, request.checkpoints);
}

std::uint64_t incoming_payload_bytes(const PushOpsRequest& request) {
  std::uint64_t total = 0;
  const auto add = [&total](std::size_t n) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // `max - total` cannot wrap, while testing `total + n > max` would.
    total = n > max - total ? max : total + n;
  };
  for (const auto& r : request.ops) add(r.payload.size());
  for (const auto& r : request.checkpoints) add(r.payload.size());
  for (const auto& r : request.snapshots) add(r.payload.size());
  for (const auto& r : request.approvals) add(r.payload.size());
  for (const auto& r : request.audits) add(r.payload.size());
  return total;
}

std::uint64_t purge_cutoff_ms(std::uint64_t now_ms, std::uint64_t ttl_ms) {
  // With now 1000, a TTL of 400 gives 600 and a TTL of 5000 gives 0.
  const std::uint64_t cutoff = now_ms >= ttl_ms ? now_ms - ttl_ms : 0;
  return std::min(cutoff, MAX_STORED_SEQ);
}

}  // namespace tarnwick::relay
