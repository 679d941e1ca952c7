// What the tool's commands print: JSON fragments and the text forms of
// times and per-kind counts.
#pragma once

#include "relay/base/json_writer.h"
#include "relay/store/store_admin.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::relay {

// {"ops":1,"checkpoints":0,...}
std::string per_kind_json(const PerKind& counts);
// "ops 1, checkpoints 0, ..."
std::string per_kind_text(const PerKind& counts);
// The number, or null.
std::string json_or_null(const std::optional<std::uint64_t>& value);
// Milliseconds since the epoch as "2027-01-04T01:20:28Z" (whole seconds), or "-".
std::string utc_text(const std::optional<std::uint64_t>& ms);

}  // namespace tarnwick::relay
