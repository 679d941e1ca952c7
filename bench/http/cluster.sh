#!/usr/bin/env bash
# Row "cluster": the two store engines side by side in one run, each mode
# on a fresh store every round:
#   sqlite  one relay on SQLite (the anchor of every ratio)
#   pg1     one relay on PostgreSQL
#   pg3     three relays on one PostgreSQL database, sharing one key file,
#           the clients spread over them in turn
# Workloads, in this order on the mode's store, each on vaults of its own,
# each for SECONDS_PER_RUN:
#   push1    PUSH1_CONNS clients (32), a vault each, pushing 1 op × 1 KiB at a time
#   push100  PUSH100_CONNS clients (4), a vault each, pushing 100 ops × 1 KiB at a time
#   pull     PULL_CONNS clients (4) pulling a vault of 1000 ops × 1 KiB, whole
# Figures: requests/s, the relays' CPU per request (utime+stime from /proc
# over the measured window, summed over the instances) and PostgreSQL's own
# CPU per request (the postmaster and all its children) apart. Target: relay
# CPU per push on PostgreSQL ≤ 1.5 × on SQLite.
#
# PostgreSQL 15 is started for the run by scripts/test-postgres.sh with its
# default durability (fsync, synchronous_commit on), as SQLite commits with
# synchronous=FULL: in both an acknowledged push is on disk.
#
#   SECONDS_PER_RUN=4  PUSH1_CONNS=32  PUSH100_CONNS=4  PULL_CONNS=4
#   CLIENT=build/bench/sync_load  (and common.sh's variables)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-4}"
PUSH1_CONNS="${PUSH1_CONNS:-32}"
PUSH100_CONNS="${PUSH100_CONNS:-4}"
PULL_CONNS="${PULL_CONNS:-4}"
CLIENT="$(need_client sync_load)"
need_relay
psql_bin=/usr/lib/postgresql/15/bin/psql
[[ -x "$psql_bin" ]] || psql_bin=psql

pg_dir="$OUT_DIR/postgres"
cluster_cleanup() {
  bench_cleanup
  "$bench_root/scripts/test-postgres.sh" stop "$pg_dir" >/dev/null 2>&1 || true
}
trap cluster_cleanup EXIT
"$bench_root/scripts/test-postgres.sh" start "$pg_dir" >/dev/null
pg_uri="$(cat "$pg_dir/uri")"
postmaster_pid="$(head -n 1 "$(cat "$pg_dir/server")/data/postmaster.pid")"
sql() { "$psql_bin" "$1" -X -q -A -t -v ON_ERROR_STOP=1 -c "$2"; }
durability="fsync=$(sql "$pg_uri" 'SHOW fsync'), synchronous_commit=$(sql "$pg_uri" 'SHOW synchronous_commit')"

# Every instance of a cluster reads the same key; made once, as an operator would.
key_file="$OUT_DIR/cluster.storage_key"
(umask 077 && head -c 32 /dev/urandom > "$key_file")
big=(--max-buffer 1000000000000 "${UNLIMITED[@]}")

# start_mode MODE TAG: MODE's relays on a fresh store; sets ports and pids
# (comma lists) and db_args (the sync_load arguments for PostgreSQL's CPU).
start_mode() {
  local mode="$1" tag="$2" n i p=() q=()
  case "$mode" in
    sqlite)
      start_relay "$tag" "${big[@]}"
      p=("$relay_port"); q=("$relay_pid"); db_args=()
      ;;
    pg1 | pg3)
      n="${mode#pg}"
      sql "$pg_uri" "CREATE DATABASE $tag"
      for i in $(seq "$n"); do
        start_relay "$tag-$i" --db "${pg_uri%/*}/$tag" --storage-key "$key_file" "${big[@]}"
        p+=("$relay_port"); q+=("$relay_pid")
      done
      db_args=(--db-pid "$postmaster_pid")
      ;;
  esac
  ports="$(IFS=,; echo "${p[*]}")"
  pids="$(IFS=,; echo "${q[*]}")"
}

# stop_mode MODE TAG: stops the relays and drops their store.
stop_mode() {
  local pid
  for pid in ${pids//,/ }; do stop_pid "$pid"; done
  if [[ "$1" == sqlite ]]; then
    rm -f "$OUT_DIR/$2"/relay.db*
  else
    # FORCE: a backend may still be closing after its relay has gone.
    sql "$pg_uri" "DROP DATABASE $2 WITH (FORCE)"
  fi
}

# measure MODE WORKLOAD: one sync_load run against the running mode; prints its JSON line.
measure() {
  local load=("$CLIENT")
  case "$2" in
    push1) load+=(push --conns "$PUSH1_CONNS" --ops 1 --payload 1024 --first-vault 1) ;;
    push100) load+=(push --conns "$PUSH100_CONNS" --ops 100 --payload 1024 --first-vault 100001) ;;
    pull)
      "$CLIENT" fill --port "${ports%%,*}" --ops 1000 --payload 1024 --first-vault 200001
      load+=(pull --conns "$PULL_CONNS" --first-vault 200001)
      ;;
  esac
  # Each run starts with no checkpoint owed by the one before.
  [[ "$1" == sqlite ]] || sql "$pg_uri" 'CHECKPOINT'
  "${load[@]}" --port "$ports" --pid "$pids" "${db_args[@]}" --seconds "$SECONDS_PER_RUN"
}

results="$OUT_DIR/cluster.txt"
: > "$results"
for r in $(seq 1 "$ROUNDS"); do
  echo "round $r:" >&2
  for mode in sqlite pg1 pg3; do
    tag="cluster_r${r}_${mode}"
    start_mode "$mode" "$tag"
    for workload in push1 push100 pull; do
      line="$(measure "$mode" "$workload")"
      echo "  $workload $mode: $line" >&2
      echo "$workload $mode $(field "$line" requests_per_s) $(field "$line" records_per_s)" \
        "$(field "$line" relay_cpu_ms_per_request) $(field "$line" db_cpu_ms_per_request) $r" >> "$results"
    done
    stop_mode "$mode" "$tag"
  done
done

python3 - "$results" "$(nproc)" "$durability" <<'PY'
import statistics, sys
path, cores, durability = sys.argv[1], int(sys.argv[2]), sys.argv[3]
runs = {}  # (workload, mode) -> {round: (req/s, records/s, relay cpu, db cpu)}
for line in open(path):
    workload, mode, req, rec, cpu, db, rnd = line.split()
    runs.setdefault((workload, mode), {})[rnd] = (float(req), float(rec), float(cpu), float(db))

def fmt(xs, digits=None):
    if digits is None:
        digits = 0 if statistics.median(xs) >= 100 else 2
    return f"{statistics.median(xs):,.{digits}f} ({min(xs):,.{digits}f}..{max(xs):,.{digits}f})"

def ratios(workload, mode, index):
    # Each round's figure over the SQLite figure of that same round.
    base = runs[(workload, "sqlite")]
    return [v[index] / base[r][index] for r, v in runs[(workload, mode)].items() if base.get(r) and base[r][index]]

names = {"push1": "push, 1 op × 1 KiB", "push100": "push, 100 ops × 1 KiB", "pull": "pull of 1000 ops × 1 KiB"}
modes = {"sqlite": "SQLite, 1 relay", "pg1": "PostgreSQL, 1 relay", "pg3": "PostgreSQL, 3 relays"}
print("\n## cluster: SQLite vs PostgreSQL, one and three relays (ratios against SQLite in the same round)")
print(f"PostgreSQL with its default durability ({durability}), as SQLite commits with synchronous=FULL.")
print(f"This machine has {cores} core(s), shared by the relays, PostgreSQL and the load client: three instances")
print("cannot add CPU here, so no speed-up from instances is expected; pg3 shows what spreading costs, not scaling.")
print("\n| workload | store | requests/s | vs SQLite | records/s | relay CPU ms/request | vs SQLite | PostgreSQL CPU ms/request |")
print("|---|---|---|---|---|---|---|---|")
checks = []
for workload in names:
    for mode in modes:
        if (workload, mode) not in runs:
            continue
        vals = list(runs[(workload, mode)].values())
        req, rec, cpu, db = ([v[i] for v in vals] for i in range(4))
        anchor = mode == "sqlite"
        req_ratio = "1" if anchor else fmt(ratios(workload, mode, 0), 2)
        cpu_ratio = "1" if anchor else fmt(ratios(workload, mode, 2), 2)
        print(f"| {names[workload]} | {modes[mode]} | {fmt(req)} | {req_ratio} | {fmt(rec)} | {fmt(cpu, 3)} | {cpu_ratio} | "
              f"{'—' if anchor else fmt(db, 3)} |")
        if workload.startswith("push") and not anchor:
            checks.append((workload, mode, statistics.median(ratios(workload, mode, 2))))
print("\nTarget: relay CPU per push on PostgreSQL ≤ 1.5 × on SQLite (medians of the per-round ratios):")
for workload, mode, ratio in checks:
    print(f"- {names[workload]}, {modes[mode]}: {ratio:.2f} {'holds' if ratio <= 1.5 else 'DOES NOT HOLD'}")
PY
