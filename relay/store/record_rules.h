// The store's rules that do not depend on the engine that keeps the records:
// which sequence numbers it accepts, how a push's payload is counted against
// the per-vault quota, and how TTL hours and the wall clock become
// milliseconds. Every engine applies these and no rule of its own.
#pragma once

#include "relay/base/records.h"
#include "relay/base/relay_error.h"

#include <cstdint>
#include <functional>
#include <span>

namespace tarnwick::relay {

// Milliseconds since the Unix epoch from the wall clock; 0 before the epoch.
using WallClockMs = std::function<std::uint64_t()>;
std::uint64_t system_wall_clock_ms();

// The TTL of stored records and the per-vault byte quota when none is
// configured: every options struct that carries them starts from these.
inline constexpr std::uint64_t DEFAULT_TTL_HOURS = 72;
inline constexpr std::uint64_t DEFAULT_MAX_BUFFER_BYTES = 10485760;

// ttl_hours * 3600000, saturating: a TTL too long for 64 bits never expires.
std::uint64_t ttl_hours_to_ms(std::uint64_t ttl_hours);

// Records received before this instant (ms) are past the TTL: now - ttl_ms,
// floored at 0 and capped at the largest stored integer.
std::uint64_t purge_cutoff_ms(std::uint64_t now_ms, std::uint64_t ttl_ms);

// The largest `seq` / `device_seq` the store accepts: database integers are
// signed 64-bit and the reads refuse negative sequence numbers.
inline constexpr std::uint64_t MAX_STORED_SEQ = 9223372036854775807ULL;

// Refuses (RelayError::BadRequest, naming the field, the list, the index and
// MAX_STORED_SEQ) the first op `seq` or checkpoint `device_seq` above
// MAX_STORED_SEQ.
RelayResult<void> validate_sequence_numbers(std::span<const RelayOp> ops, std::span<const RelayCheckpoint> checkpoints);

// validate_sequence_numbers over a whole push. The push is refused with it
// after the token check and before the quota check, writing nothing.
RelayResult<void> validate_store_push(const PushOpsRequest& request);

// Sum of the payload lengths of every record of the request (saturating).
std::uint64_t incoming_payload_bytes(const PushOpsRequest& request);

// The quota rule: a push of `incoming` payload bytes into a vault that holds
// `stored` is refused when together they pass `max_buffer` (equal passes).
inline bool exceeds_quota(std::uint64_t stored, std::uint64_t incoming, std::uint64_t max_buffer) {
  return incoming > max_buffer || stored > max_buffer - incoming;
}

}  // namespace tarnwick::relay
