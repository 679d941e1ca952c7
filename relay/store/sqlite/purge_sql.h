// The TTL purge's statements, shared by the relay's purge (writes.cc) and the
// operator's (sqlite_admin.cc). ?1 is the cutoff: rows received before it go.
#pragma once

namespace tarnwick::relay {

// Each purge step: the bytes it will delete per vault, then the delete, with
// the same condition.
struct PurgeStep {
  const char* sums;
  const char* remove;
};
inline constexpr char SQL_PURGE_OPS_SUMS[] =
    "SELECT vault_id, SUM(COALESCE(payload_len, length(payload))) FROM relay_ops WHERE received_at < ?1 "
    "GROUP BY vault_id";
inline constexpr char SQL_PURGE_OPS[] = "DELETE FROM relay_ops WHERE received_at < ?1";
#define TARNWICK_SUPERSEDED_SNAPSHOT                                                                 \
  "received_at < ?1 AND EXISTS (SELECT 1 FROM relay_snapshots newer "                                \
  "WHERE newer.vault_id = relay_snapshots.vault_id AND newer.device_id = relay_snapshots.device_id " \
  "AND newer.created_at > relay_snapshots.created_at)"
inline constexpr char SQL_PURGE_SNAPSHOTS_SUMS[] =
    "SELECT vault_id, SUM(COALESCE(payload_len, length(payload))) FROM relay_snapshots "
    "WHERE " TARNWICK_SUPERSEDED_SNAPSHOT " GROUP BY vault_id";
inline constexpr char SQL_PURGE_SNAPSHOTS[] = "DELETE FROM relay_snapshots WHERE " TARNWICK_SUPERSEDED_SNAPSHOT;
#undef TARNWICK_SUPERSEDED_SNAPSHOT
inline constexpr char SQL_PURGE_APPROVALS_SUMS[] =
    "SELECT vault_id, SUM(COALESCE(payload_len, length(payload))) FROM relay_approvals WHERE received_at < ?1 "
    "GROUP BY vault_id";
inline constexpr char SQL_PURGE_APPROVALS[] = "DELETE FROM relay_approvals WHERE received_at < ?1";
inline constexpr char SQL_PURGE_AUDITS_SUMS[] =
    "SELECT vault_id, SUM(COALESCE(payload_len, length(payload))) FROM relay_audits WHERE received_at < ?1 "
    "GROUP BY vault_id";
inline constexpr char SQL_PURGE_AUDITS[] = "DELETE FROM relay_audits WHERE received_at < ?1";

inline constexpr PurgeStep PURGE_STEPS[] = {
    {SQL_PURGE_OPS_SUMS, SQL_PURGE_OPS},
    {SQL_PURGE_SNAPSHOTS_SUMS, SQL_PURGE_SNAPSHOTS},
    {SQL_PURGE_APPROVALS_SUMS, SQL_PURGE_APPROVALS},
    {SQL_PURGE_AUDITS_SUMS, SQL_PURGE_AUDITS},
};

}  // namespace tarnwick::relay
