// The statements of the PostgreSQL engine. Each is prepared once per
// connection (by address: keep them here, as arrays). Parameters are typed in
// the text so that no statement depends on type inference.
#pragma once

namespace tarnwick::relay::pg_sql {

inline constexpr char BEGIN[] = "BEGIN";
inline constexpr char BEGIN_SNAPSHOT[] = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";
inline constexpr char COMMIT[] = "COMMIT";
inline constexpr char ROLLBACK[] = "ROLLBACK";

// What the functions below raise (SQLSTATEs of our own), so that a refusal
// aborts the rest of its pipeline.
#define TARNWICK_PG_UNAUTHORIZED "TW401"
#define TARNWICK_PG_OVER_QUOTA "TW413"
inline constexpr char UNAUTHORIZED_STATE[] = TARNWICK_PG_UNAUTHORIZED;
inline constexpr char OVER_QUOTA_STATE[] = TARNWICK_PG_OVER_QUOTA;

// ---- Functions (created with the schema, replaced at every start)
// The token check in SQL, through digests so that the comparison's time
// tells nothing of the stored hash.
inline constexpr char CREATE_CHECK_TOKEN[] =
    "CREATE OR REPLACE FUNCTION relay_check_token(p_vault text, p_token_hash text) RETURNS void "
    "LANGUAGE plpgsql AS $fn$ BEGIN "
    "PERFORM 1 FROM vault_auth WHERE vault_id = p_vault "
    "AND sha256(convert_to(token_hash, 'UTF8')) = sha256(convert_to(p_token_hash, 'UTF8')); "
    "IF NOT FOUND THEN RAISE EXCEPTION 'missing or invalid auth token' USING ERRCODE = '" TARNWICK_PG_UNAUTHORIZED "'; "
    "END IF; END $fn$";
// A push's admission, on the vault's totals row: the token (unless NULL:
// this instance has seen the vault's registration, which never changes),
// then the quota, the push's bytes added to the row at once, which stays
// locked until the push's transaction ends. A registered vault's first push
// creates the row from what the tables hold (nothing, unless rows were
// written without it). p_incoming and p_max are at most 2^63 - 1.
inline constexpr char CREATE_ADMIT_PUSH[] =
    "CREATE OR REPLACE FUNCTION relay_admit_push(p_vault text, p_token_hash text, p_incoming bigint, p_max bigint) "
    "RETURNS void LANGUAGE plpgsql AS $fn$ BEGIN "
    "IF p_token_hash IS NOT NULL THEN PERFORM relay_check_token(p_vault, p_token_hash); END IF; "
    "FOR attempt IN 1..2 LOOP "
    "UPDATE relay_vault_totals SET stored_bytes = stored_bytes + p_incoming "
    "WHERE vault_id = p_vault AND p_incoming <= p_max AND GREATEST(stored_bytes, 0) <= p_max - p_incoming; "
    "IF FOUND THEN RETURN; END IF; "
    // A row that another push made after this UPDATE looked is counted
    // into on the second pass: only that pass's miss means a full quota.
    "EXIT WHEN attempt = 2; "
    "CONTINUE WHEN EXISTS (SELECT 1 FROM relay_vault_totals WHERE vault_id = p_vault); "
    "INSERT INTO relay_vault_totals (vault_id, stored_bytes) "
    "SELECT p_vault, (SELECT COALESCE(SUM(payload_len), 0) FROM relay_ops WHERE vault_id = p_vault) "
    "+ (SELECT COALESCE(SUM(payload_len), 0) FROM relay_checkpoints WHERE vault_id = p_vault) "
    "+ (SELECT COALESCE(SUM(payload_len), 0) FROM relay_snapshots WHERE vault_id = p_vault) "
    "+ (SELECT COALESCE(SUM(payload_len), 0) FROM relay_approvals WHERE vault_id = p_vault) "
    "+ (SELECT COALESCE(SUM(payload_len), 0) FROM relay_audits WHERE vault_id = p_vault) "
    "WHERE EXISTS (SELECT 1 FROM vault_auth WHERE vault_id = p_vault) ON CONFLICT (vault_id) DO NOTHING; "
    "IF NOT EXISTS (SELECT 1 FROM relay_vault_totals WHERE vault_id = p_vault) THEN "
    "RAISE EXCEPTION 'missing or invalid auth token' USING ERRCODE = '" TARNWICK_PG_UNAUTHORIZED "'; END IF; "
    "END LOOP; "
    "RAISE EXCEPTION 'vault buffer limit exceeded' USING ERRCODE = '" TARNWICK_PG_OVER_QUOTA "'; "
    "END $fn$";
#undef TARNWICK_PG_UNAUTHORIZED
#undef TARNWICK_PG_OVER_QUOTA
inline constexpr const char* FUNCTIONS[] = {CREATE_CHECK_TOKEN, CREATE_ADMIT_PUSH};

// ---- Tokens
inline constexpr char SELECT_TOKEN[] = "SELECT token_hash FROM vault_auth WHERE vault_id = $1::text";
// A row comes back only for the registration that created it.
inline constexpr char INSERT_TOKEN[] =
    "INSERT INTO vault_auth (vault_id, token_hash, registered_at) VALUES ($1::text, $2::text, $3::bigint) "
    "ON CONFLICT (vault_id) DO NOTHING RETURNING vault_id";

// ---- Quota totals
// $1 vault, $2 the token hash, $3 the push's payload bytes, $4 --max-buffer.
inline constexpr char ADMIT_PUSH[] = "SELECT relay_admit_push($1::text, $2::text, $3::bigint, $4::bigint)";
inline constexpr char CHECK_TOKEN[] = "SELECT relay_check_token($1::text, $2::text)";
// For metrics: every vault's total and the registrations, one row.
inline constexpr char SELECT_TOTALS[] =
    "SELECT (SELECT COALESCE(SUM(stored_bytes), 0) FROM relay_vault_totals)::bigint, "
    "(SELECT COUNT(*) FROM vault_auth)::bigint";
inline constexpr char ADD_TOTALS[] =
    "UPDATE relay_vault_totals SET stored_bytes = stored_bytes + $2::bigint WHERE vault_id = $1::text";

// ---- Writes. A push reserves the bytes of all its records in the totals
// (ADMIT_PUSH) and each record statement gives its share back when it does
// not store it: the whole push is one pipeline, with no answer awaited
// between its statements. $1 vault, $2 id (bytes), $3 number, $4 sealed
// payload, $5 plaintext length, $6 received_at (checkpoints: $7 device_seq).
// A row comes back only for a record that was not stored (a duplicate).
#define TARNWICK_INSERT_RECORD(insert)                                      \
  "WITH stored AS (" insert " ON CONFLICT DO NOTHING RETURNING 1) "         \
  "UPDATE relay_vault_totals SET stored_bytes = stored_bytes - $5::bigint " \
  "WHERE vault_id = $1::text AND NOT EXISTS (SELECT 1 FROM stored) RETURNING 1"
inline constexpr char INSERT_OP[] = TARNWICK_INSERT_RECORD(
    "INSERT INTO relay_ops (vault_id, device_id, seq, payload, payload_len, received_at) "
    "VALUES ($1::text, $2::bytea, $3::bigint, $4::bytea, $5::bigint, $6::bigint)");
inline constexpr char INSERT_CHECKPOINT[] = TARNWICK_INSERT_RECORD(
    "INSERT INTO relay_checkpoints (vault_id, device_id, timestamp, payload, payload_len, received_at, device_seq) "
    "VALUES ($1::text, $2::bytea, $3::bigint, $4::bytea, $5::bigint, $6::bigint, $7::bigint)");
inline constexpr char INSERT_SNAPSHOT[] = TARNWICK_INSERT_RECORD(
    "INSERT INTO relay_snapshots (vault_id, device_id, created_at, payload, payload_len, received_at) "
    "VALUES ($1::text, $2::bytea, $3::bigint, $4::bytea, $5::bigint, $6::bigint)");
inline constexpr char INSERT_AUDIT[] = TARNWICK_INSERT_RECORD(
    "INSERT INTO relay_audits (vault_id, audit_id, timestamp, payload, payload_len, received_at) "
    "VALUES ($1::text, $2::bytea, $3::bigint, $4::bytea, $5::bigint, $6::bigint)");
#undef TARNWICK_INSERT_RECORD
// Keeps the newest state of a request. The totals end up holding the new
// length minus the replaced one when it stores (every part of a statement
// reads one snapshot, so `old` is the row before the upsert), and unchanged
// when it does not. Always returns one row.
inline constexpr char UPSERT_APPROVAL[] =
    "WITH old AS (SELECT payload_len FROM relay_approvals WHERE vault_id = $1::text AND request_id = $2::bytea), "
    "stored AS (INSERT INTO relay_approvals AS a (vault_id, request_id, updated_at, payload, payload_len, received_at) "
    "VALUES ($1::text, $2::bytea, $3::bigint, $4::bytea, $5::bigint, $6::bigint) "
    "ON CONFLICT (vault_id, request_id) DO UPDATE SET updated_at = excluded.updated_at, "
    "payload = excluded.payload, payload_len = excluded.payload_len, received_at = excluded.received_at "
    "WHERE excluded.updated_at > a.updated_at RETURNING 1) "
    "UPDATE relay_vault_totals SET stored_bytes = stored_bytes - CASE WHEN EXISTS (SELECT 1 FROM stored) "
    "THEN COALESCE((SELECT payload_len FROM old), 0::bigint) ELSE $5::bigint END "
    "WHERE vault_id = $1::text RETURNING 1";

// ---- Purge ($1: the cutoff)
inline constexpr char TRY_PURGE_LOCK[] = "SELECT pg_try_advisory_xact_lock($1::bigint)";
inline constexpr char LOCK_PURGED_TOTALS[] =
    "SELECT 1 FROM relay_vault_totals WHERE vault_id IN ("
    "SELECT vault_id FROM relay_ops WHERE received_at < $1::bigint "
    "UNION SELECT vault_id FROM relay_snapshots WHERE received_at < $1::bigint "
    "UNION SELECT vault_id FROM relay_approvals WHERE received_at < $1::bigint "
    "UNION SELECT vault_id FROM relay_audits WHERE received_at < $1::bigint) "
    "ORDER BY vault_id FOR UPDATE";
#define TARNWICK_PURGE_STEP(table, condition)                                                  \
  "WITH gone AS (DELETE FROM " table " WHERE " condition " RETURNING vault_id, payload_len), " \
  "sums AS (SELECT vault_id, SUM(payload_len)::bigint AS bytes FROM gone GROUP BY vault_id) "  \
  "UPDATE relay_vault_totals t SET stored_bytes = t.stored_bytes - sums.bytes FROM sums "      \
  "WHERE t.vault_id = sums.vault_id"
inline constexpr char PURGE_OPS[] = TARNWICK_PURGE_STEP("relay_ops", "received_at < $1::bigint");
// Expired snapshots go only when a newer snapshot of the same device stays.
inline constexpr char PURGE_SNAPSHOTS[] = TARNWICK_PURGE_STEP(
    "relay_snapshots s",
    "s.received_at < $1::bigint AND EXISTS (SELECT 1 FROM relay_snapshots newer WHERE newer.vault_id = s.vault_id "
    "AND newer.device_id = s.device_id AND newer.created_at > s.created_at)");
inline constexpr char PURGE_APPROVALS[] = TARNWICK_PURGE_STEP("relay_approvals", "received_at < $1::bigint");
inline constexpr char PURGE_AUDITS[] = TARNWICK_PURGE_STEP("relay_audits", "received_at < $1::bigint");
#undef TARNWICK_PURGE_STEP
inline constexpr const char* PURGE_STEPS[] = {PURGE_OPS, PURGE_SNAPSHOTS, PURGE_APPROVALS, PURGE_AUDITS};

// ---- Reads ($1: the vault)
// Ops after the since map ($2 device ids, $3 their numbers, clamped to the
// largest stored value); the store's keep test still decides every row.
#define TARNWICK_PG_OPS(columns)                                                                   \
  "SELECT " columns " FROM relay_ops o "                                                           \
  "LEFT JOIN unnest($2::bytea[], $3::bigint[]) AS s(device_id, seq) ON s.device_id = o.device_id " \
  "WHERE o.vault_id = $1::text AND o.seq > COALESCE(s.seq, 0) ORDER BY o.device_id, o.seq"
#define TARNWICK_PG_LATEST_SNAPSHOTS(columns)                                                  \
  "SELECT DISTINCT ON (device_id) " columns " FROM relay_snapshots WHERE vault_id = $1::text " \
  "ORDER BY device_id, created_at DESC"
// Equal updated_at values come in ascending request_id so that replies are
// stable from one pull to the next.
#define TARNWICK_PG_APPROVALS(columns) \
  "SELECT " columns " FROM relay_approvals WHERE vault_id = $1::text ORDER BY updated_at DESC, request_id ASC"
// The LIMIT is AUDIT_READ_LIMIT.
#define TARNWICK_PG_AUDITS(columns) \
  "SELECT " columns " FROM relay_audits WHERE vault_id = $1::text ORDER BY timestamp DESC, audit_id DESC LIMIT 5000"
// What a read returns, measured before it runs: records, id bytes, stored
// payload bytes and the largest payload, over rows of (id, stored length).
#define TARNWICK_PG_SHAPE(rows)                                                                  \
  "SELECT COUNT(*)::bigint, COALESCE(SUM(length(id)), 0)::bigint, COALESCE(SUM(n), 0)::bigint, " \
  "COALESCE(MAX(n), 0)::bigint FROM (" rows ") AS t(id, n)"
inline constexpr char READ_OPS[] = TARNWICK_PG_OPS("o.device_id, o.seq, o.payload");
inline constexpr char SHAPE_OPS[] = TARNWICK_PG_SHAPE(TARNWICK_PG_OPS("o.device_id, length(o.payload)"));
inline constexpr char READ_LATEST_SNAPSHOTS[] = TARNWICK_PG_LATEST_SNAPSHOTS("device_id, created_at, payload");
inline constexpr char SHAPE_LATEST_SNAPSHOTS[] = TARNWICK_PG_SHAPE(
    TARNWICK_PG_LATEST_SNAPSHOTS("device_id, length(payload)"));
inline constexpr char READ_APPROVALS[] = TARNWICK_PG_APPROVALS("request_id, updated_at, payload");
inline constexpr char SHAPE_APPROVALS[] = TARNWICK_PG_SHAPE(TARNWICK_PG_APPROVALS("request_id, length(payload)"));
inline constexpr char READ_AUDITS[] = TARNWICK_PG_AUDITS("audit_id, timestamp, payload");
inline constexpr char SHAPE_AUDITS[] = TARNWICK_PG_SHAPE(TARNWICK_PG_AUDITS("audit_id, length(payload)"));
#undef TARNWICK_PG_OPS
#undef TARNWICK_PG_LATEST_SNAPSHOTS
#undef TARNWICK_PG_APPROVALS
#undef TARNWICK_PG_AUDITS
#undef TARNWICK_PG_SHAPE
inline constexpr char READ_VERSION_VECTOR[] =
    "SELECT device_id, MAX(max_seq) FROM ("
    "SELECT device_id, MAX(seq) AS max_seq FROM relay_ops WHERE vault_id = $1::text GROUP BY device_id "
    "UNION ALL "
    "SELECT device_id, MAX(device_seq) AS max_seq FROM relay_checkpoints WHERE vault_id = $1::text GROUP BY device_id"
    ") v GROUP BY device_id ORDER BY device_id";
// Checkpoints are paged on their plaintext lengths first; only the page's
// payloads are fetched. The stored length sizes the answer.
inline constexpr char READ_CHECKPOINT_INDEX[] =
    "SELECT device_id, timestamp, payload_len, length(payload)::bigint FROM relay_checkpoints "
    "WHERE vault_id = $1::text ORDER BY device_id, timestamp";
inline constexpr char READ_CHECKPOINT_PAGE[] =
    "SELECT c.device_id, c.timestamp, c.payload, c.device_seq "
    "FROM unnest($2::bytea[], $3::bigint[]) WITH ORDINALITY AS k(device_id, ts, n) "
    "JOIN relay_checkpoints c ON c.vault_id = $1::text AND c.device_id = k.device_id "
    "AND c.timestamp = k.ts ORDER BY k.n";

}  // namespace tarnwick::relay::pg_sql
