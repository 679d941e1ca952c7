/*
 * Formats counts and times as short strings for the commands' reports, taking the kinds in the
 * order of RECORD_KINDS so that JSON and text list them alike.
 */
#include "relay/admin/admin_output.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

namespace tarnwick::relay {

std::string per_kind_json(const PerKind& counts) {
  std::string out = "{";
  for (RecordKind kind : RECORD_KINDS) {
    // Ops is the one kind without a separator before it, so it must stay first in RECORD_KINDS.
    out += fmt::format("{}\"{}\":{}", kind == RecordKind::Ops ? "" : ",", record_kind_word(kind),
                       counts[kind_index(kind)]);
  }
  return out + "}";
}

std::string per_kind_text(const PerKind& counts) {
  std::string out;
  for (RecordKind kind : RECORD_KINDS) {
    out += fmt::format("{}{} {}", kind == RecordKind::Ops ? "" : ", ", record_kind_word(kind),
                       counts[kind_index(kind)]);
  }
  return out;
}

std::string json_or_null(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("null");
}

std::string utc_text(const std::optional<std::uint64_t>& ms) {
  if (!ms) return "-";
  // The cast drops the fraction: 1999 ms becomes second 1, not 2.
  const std::chrono::sys_seconds at{std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(*ms))};
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", at);
}

}  // namespace tarnwick::relay
