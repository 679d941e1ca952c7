#!/usr/bin/env bash
# The operator tool's row: rows per second of `migrate` (SQLite to
# PostgreSQL) and of `reseal` (on SQLite, then on PostgreSQL), each beside its
# engine's own bulk insert of the same rows (INSERT INTO ... SELECT * FROM
# relay_ops: one statement, no client round trips), in one run.
#
#   bench/admin/migrate_reseal.sh
#
# Environment: ROWS (100000 ops over VAULTS vaults, 50), PAYLOAD (bytes per
# op, 100), BATCH (the tool's --batch-rows, 256), RELAY and ADMIN (the build
# tree's binaries). Starts a relay on a fresh SQLite file to fill it, and its
# own PostgreSQL 15 (scripts/test-postgres.sh); needs curl, sqlite3 and psql
# (scripts/setup.sh --bench).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
RELAY="${RELAY:-$root/build/tarnwick-relay}"
ADMIN="${ADMIN:-$root/build/tarnwick-relay-admin}"
ROWS="${ROWS:-100000}"
VAULTS="${VAULTS:-50}"
PAYLOAD="${PAYLOAD:-100}"
BATCH="${BATCH:-256}"
for b in "$RELAY" "$ADMIN"; do [[ -x $b ]] || { echo "no binary $b (build tarnwick-relay and tarnwick-relay-admin)" >&2; exit 1; }; done
work="$(mktemp -d -t tarnwick-admin-bench-XXXXXX)"
relay_pid=""
cleanup() {
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null || true
  "$root/scripts/test-postgres.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }

# ---- A store of ROWS ops, pushed through a relay.
port=$((20000 + RANDOM % 20000))
"$RELAY" --db "$work/relay.db" --listen "127.0.0.1:$port" --p2p-port 0 --max-buffer 1000000000 \
  --registrations-per-ip off --push-bytes-per-ip off >"$work/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 100); do curl -s "127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
payload="[$(printf '7,%.0s' $(seq $((PAYLOAD - 1))))7]"
per_vault=$((ROWS / VAULTS))
per_push=1000
for v in $(seq "$VAULTS"); do
  vault=$(printf '0f1e2d3c-4b5a-4968-8776-%012d' "$v")
  auth=(-H 'x-tarnwick-protocol: 3' -H "authorization: Bearer bench-$v")
  curl -sf -X POST "${auth[@]}" "127.0.0.1:$port/vault/$vault/register" >/dev/null
  for ((first = 1; first <= per_vault; first += per_push)); do
    last=$((first + per_push - 1 < per_vault ? first + per_push - 1 : per_vault))
    {
      printf '{"ops":['
      for ((s = first; s <= last; s++)); do
        ((s > first)) && printf ','
        printf '{"device_id":"d","seq":%d,"payload":%s}' "$s" "$payload"
      done
      printf ']}'
    } >"$work/body.json"
    curl -sf -X POST "${auth[@]}" -H 'content-type: application/json' --data-binary @"$work/body.json" \
      "127.0.0.1:$port/vault/$vault/ops" >/dev/null
  done
done
kill -TERM "$relay_pid"
wait "$relay_pid" || true
relay_pid=""
rows=$((per_vault * VAULTS))

"$root/scripts/test-postgres.sh" start "$work/pg" fsync=off synchronous_commit=off >/dev/null
server="$(cat "$work/pg/uri")"
psql -q "$server" -c "CREATE DATABASE bench"
db="${server%/*}/bench"

# ---- migrate, then PostgreSQL's own bulk insert of the same rows.
t0=$(now)
"$ADMIN" migrate --from "$work/relay.db" --to "$db" --storage-key "$work/relay.db.storage_key" \
  --batch-rows "$BATCH" >"$work/migrate.out"
t1=$(now)
migrate_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
psql -q "$db" -c "CREATE TABLE bulk (LIKE relay_ops INCLUDING ALL)"
t0=$(now)
psql -q "$db" -c "INSERT INTO bulk SELECT * FROM relay_ops"
t1=$(now)
pg_bulk_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

# ---- reseal on SQLite, then SQLite's own bulk insert.
(umask 077 && head -c 32 /dev/urandom >"$work/new.key")
t0=$(now)
"$ADMIN" reseal --db "$work/relay.db" --storage-key "$work/new.key" \
  --previous-storage-key "$work/relay.db.storage_key" --batch-rows "$BATCH" >"$work/reseal-sqlite.out"
t1=$(now)
reseal_sqlite_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
sqlite3 "$work/relay.db" "CREATE TABLE bulk AS SELECT * FROM relay_ops WHERE 0"
t0=$(now)
sqlite3 "$work/relay.db" "INSERT INTO bulk SELECT * FROM relay_ops"
t1=$(now)
sqlite_bulk_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

# ---- reseal on PostgreSQL.
t0=$(now)
"$ADMIN" reseal --db "$db" --storage-key "$work/new.key" --previous-storage-key "$work/relay.db.storage_key" \
  --batch-rows "$BATCH" >"$work/reseal-pg.out"
t1=$(now)
reseal_pg_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

echo "| work ($rows rows of $PAYLOAD payload bytes, batches of $BATCH) | s | rows/s | engine's bulk insert, rows/s | share of it |"
echo "|---|---|---|---|---|"
row() {
  local what=$1 s=$2 anchor_s=$3
  local r a
  r=$(rate "$rows" "$s")
  a=$(rate "$rows" "$anchor_s")
  printf '| %s | %.2f | %s | %s | %s |\n' "$what" "$s" "$r" "$a" "$(awk -v r="$r" -v a="$a" 'BEGIN { printf "%.2f", r / a }')"
}
row "migrate SQLite to PostgreSQL" "$migrate_s" "$pg_bulk_s"
row "reseal on SQLite" "$reseal_sqlite_s" "$sqlite_bulk_s"
row "reseal on PostgreSQL" "$reseal_pg_s" "$pg_bulk_s"
