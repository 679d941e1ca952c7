#!/usr/bin/env bash
# Row "cluster": the two store engines side by side in one run, each mode on
# a fresh store every round, every server pinned to CPUs of its own
# (taskset): each relay instance on RELAY_CPU_COUNT (2), PostgreSQL on
# PG_CPU_COUNT (4), the load generators on two more, each time the quietest
# CPUs as the mode starts.
#   pgbench one-row INSERTs (pgbench -M prepared, PUSH1_CONNS clients) into a
#          table of the relay's op rows (same columns, keys, indexes, a 1068-byte
#          payload as a sealed 1 KiB op has): the anchor of PostgreSQL's CPU
#   sqlite one relay on SQLite (the anchor of the rates)
#   pgN    N relays on one PostgreSQL database (N in PG_INSTANCES, default
#          "1 2 4"), sharing one key file, with the default pool; the clients
#          spread over them in turn
# Workloads, each on vaults of their own, each for SECONDS_PER_RUN:
#   push1    PUSH1_CONNS clients (64), a vault each, pushing 1 op × 1 KiB at a time
#   push100  PUSH100_CONNS clients (4), a vault each, pushing 100 ops × 1 KiB at a
#            time (sqlite and pg1)
#   pull     PULL_CONNS clients (4) pulling a vault of 1000 ops × 1 KiB, whole
#            (sqlite and pg1)
# Figures: requests/s, the relays' CPU per request (utime+stime from /proc
# over the measured window, summed over the instances) and PostgreSQL's own
# CPU per request (the postmaster and all its children), and PostgreSQL's
# CPUs busy (its CPU time over the window). Targets: PostgreSQL's CPU per
# push ≤ 1.5 × per pgbench INSERT; pg1's pushes/s ≥ 0.9 × SQLite's; relay CPU
# per push on PostgreSQL ≤ 1.5 × on SQLite; pushes growing with instances
# until PostgreSQL's CPUs are busy.
#
# PostgreSQL 15 is started for the run by scripts/test-postgres.sh with its
# default durability (fsync, synchronous_commit on), as SQLite commits with
# synchronous=FULL: in both an acknowledged push is on disk.
#
#   SECONDS_PER_RUN=4  PUSH1_CONNS=64  PUSH100_CONNS=4  PULL_CONNS=4  PG_INSTANCES="1 2 4"
#   RELAY_CPU_COUNT=2  PG_CPU_COUNT=4  CLIENT=build/bench/sync_load  (and common.sh's variables)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-4}"
PUSH1_CONNS="${PUSH1_CONNS:-64}"
PUSH100_CONNS="${PUSH100_CONNS:-4}"
PULL_CONNS="${PULL_CONNS:-4}"
RELAY_CPU_COUNT="${RELAY_CPU_COUNT:-2}"
PG_CPU_COUNT="${PG_CPU_COUNT:-4}"
read -r -a pg_instances <<<"${PG_INSTANCES:-1 2 4}"
CLIENT="$(need_client sync_load)"
need_relay
pg_bin=/usr/lib/postgresql/15/bin
[[ -x "$pg_bin/pgbench" ]] || { echo "no $pg_bin/pgbench: scripts/setup.sh --bench installs postgresql-15" >&2; exit 1; }

most=1
for n in "${pg_instances[@]}"; do ((n > most)) && most=$n; done
if ((${#allowed_cpus[@]} < most * RELAY_CPU_COUNT + PG_CPU_COUNT + 2)); then
  echo "cluster row: $((most * RELAY_CPU_COUNT + PG_CPU_COUNT + 2)) CPUs needed for up to $most instances," \
    "${#allowed_cpus[@]} here (PG_INSTANCES, RELAY_CPU_COUNT, PG_CPU_COUNT choose less)" >&2
  exit 1
fi

# pick_cpus N: the quietest CPUs now for PostgreSQL (PostgreSQL's processes
# are moved there; the backends it forks later follow), then for N relays,
# RELAY_CPU_COUNT each, then two for the load generator; sets pg_cpus,
# relay_cpus (one list per instance) and load_cpus.
pick_cpus() {
  local taken i p
  pg_cpus="$(quiet_cpus "$PG_CPU_COUNT")"
  taken="$pg_cpus"
  relay_cpus=()
  for ((i = 0; i < $1; ++i)); do
    relay_cpus+=("$(quiet_cpus "$RELAY_CPU_COUNT" "$taken")")
    taken="$taken,${relay_cpus[i]}"
  done
  load_cpus="$(quiet_cpus 2 "$taken")"
  for p in "$postmaster_pid" $(pgrep -P "$postmaster_pid"); do taskset -pc "$pg_cpus" "$p" >/dev/null || true; done
  echo "  PostgreSQL on CPUs $pg_cpus, relays on ${relay_cpus[*]:-none}, load on $load_cpus" >&2
}

pg_dir="$OUT_DIR/postgres"
cluster_cleanup() {
  bench_cleanup
  "$bench_root/scripts/test-postgres.sh" stop "$pg_dir" >/dev/null 2>&1 || true
}
trap cluster_cleanup EXIT
"$bench_root/scripts/test-postgres.sh" start "$pg_dir" >/dev/null
pg_uri="$(cat "$pg_dir/uri")"
postmaster_pid="$(head -n 1 "$(cat "$pg_dir/server")/data/postmaster.pid")"
sql() { "$pg_bin/psql" "$1" -X -q -A -t -v ON_ERROR_STOP=1 -c "$2"; }
durability="fsync=$(sql "$pg_uri" 'SHOW fsync'), synchronous_commit=$(sql "$pg_uri" 'SHOW synchronous_commit')"

# Every instance of a cluster reads the same key; made once, as an operator would.
key_file="$OUT_DIR/cluster.storage_key"
(umask 077 && head -c 32 /dev/urandom > "$key_file")
big=(--max-buffer 1000000000000 "${UNLIMITED[@]}")

# PostgreSQL's CPU ticks so far: the postmaster's, its children's and those
# of the children it reaped (a backend that ends moves its time there).
pg_ticks() {
  python3 - "$postmaster_pid" <<'PY'
import os, sys
root, total = int(sys.argv[1]), 0
for name in os.listdir("/proc"):
    if not name.isdigit():
        continue
    try:
        s = open(f"/proc/{name}/stat").read()
    except OSError:
        continue
    f = s[s.rfind(")") + 2:].split()
    if int(name) == root or int(f[1]) == root:
        total += sum(int(x) for x in f[11:15])
print(total)
PY
}

# start_mode MODE TAG: MODE's relays on a fresh store; sets ports and pids
# (comma lists) and db_args (the sync_load arguments for PostgreSQL's CPU).
start_mode() {
  local mode="$1" tag="$2" n i p=() q=()
  n=1
  [[ "$mode" == pg* ]] && n="${mode#pg}"
  pick_cpus "$n"
  case "$mode" in
    sqlite)
      RELAY_CPUS="${relay_cpus[0]}" start_relay "$tag" "${big[@]}"
      p=("$relay_port"); q=("$relay_pid"); db_args=()
      ;;
    pg*)
      sql "$pg_uri" "CREATE DATABASE $tag"
      for ((i = 0; i < n; ++i)); do
        RELAY_CPUS="${relay_cpus[i]}" start_relay "$tag-$i" --db "${pg_uri%/*}/$tag" --storage-key "$key_file" \
          "${big[@]}"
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

# The CPUs the mode's servers run on, for the disturbance check.
mode_cpus() {
  local list=() i n=1
  [[ "$1" == pg* ]] && n="${1#pg}"
  for ((i = 0; i < n; ++i)); do list+=("${relay_cpus[i]}"); done
  [[ "$1" == pg* ]] && list+=("$pg_cpus")
  (IFS=,; echo "${list[*]}")
}

# measure MODE WORKLOAD: one sync_load run against the running mode, taken
# again while disturbed (twice at most, on vaults of its own); prints its
# JSON line, PostgreSQL's CPUs busy over the run, and 1 if it stayed
# disturbed (else 0).
measure() {
  local try cpus b0 o0 g0 b1 o1 g1 t0 t1 line share busy load
  cpus="$(mode_cpus "$1")"
  [[ "$2" != pull ]] || taskset -c "$load_cpus" "$CLIENT" fill --port "${ports%%,*}" --ops 1000 --payload 1024 \
    --first-vault 200001
  for try in 1 2 3; do
    case "$2" in
      push1) load=(push --conns "$PUSH1_CONNS" --ops 1 --payload 1024 --first-vault $((1000 * try))) ;;
      push100) load=(push --conns "$PUSH100_CONNS" --ops 100 --payload 1024 --first-vault $((100000 + 1000 * try))) ;;
      pull) load=(pull --conns "$PULL_CONNS" --first-vault 200001) ;;
    esac
    # Each run starts with no checkpoint owed by the one before.
    [[ "$1" == sqlite ]] || sql "$pg_uri" 'CHECKPOINT'
    b0="$(busy_ticks "$cpus")"; o0="$(own_ticks ${pids//,/ })"; g0=0; t0=$EPOCHREALTIME
    [[ "$1" == sqlite ]] || g0="$(pg_ticks)"
    line="$(taskset -c "$load_cpus" "$CLIENT" "${load[@]}" --port "$ports" --pid "$pids" "${db_args[@]}" \
      --seconds "$SECONDS_PER_RUN")"
    b1="$(busy_ticks "$cpus")"; o1="$(own_ticks ${pids//,/ })"; g1=0; t1=$EPOCHREALTIME
    [[ "$1" == sqlite ]] || g1="$(pg_ticks)"
    share="$(foreign_share "$cpus" "$b0" "$b1" $((o0 + g0)) $((o1 + g1)) "$(elapsed "$t0" "$t1")")"
    busy="$(python3 -c 'import os,sys; print(round((int(sys.argv[2])-int(sys.argv[1]))/os.sysconf("SC_CLK_TCK")/float(sys.argv[3]),2))' \
      "$g0" "$g1" "$(elapsed "$t0" "$t1")")"
    if python3 -c "import sys; sys.exit(0 if $share <= $DISTURBED_SHARE else 1)"; then
      echo "$line $busy 0"
      return
    fi
    echo "  $2 $1 disturbed (others used $share of its CPUs), try $try" >&2
  done
  echo "$line $busy 1"
}

anchor_pgbench() {
  local db="pgbench_r$1" hex try g0 g1 b0 b1 t0 t1 out tps tx share
  # The table of the relay's op rows, with one-row INSERTs of a 1068-byte
  # payload (a sealed 1 KiB op) from PUSH1_CONNS clients on vaults of their own.
  sql "$pg_uri" "CREATE DATABASE $db"
  sql "${pg_uri%/*}/$db" 'CREATE TABLE bench_ops (vault_id TEXT COLLATE "C" NOT NULL, device_id BYTEA NOT NULL,
    seq BIGINT NOT NULL, payload BYTEA NOT NULL, payload_len BIGINT NOT NULL DEFAULT 0, received_at BIGINT NOT NULL,
    PRIMARY KEY (vault_id, device_id, seq))'
  sql "${pg_uri%/*}/$db" 'CREATE INDEX ON bench_ops(received_at)'
  hex="$(head -c 1068 /dev/urandom | od -An -v -tx1 | tr -d ' \n')"
  cat > "$OUT_DIR/insert.sql" <<SQL
\set seq random(1, 1000000000000)
INSERT INTO bench_ops VALUES ('b0b0b0b0-0000-4000-8000-' || lpad(:client_id::text, 12, '0'), '\\x6465766963652d30'::bytea, :seq, '\\x$hex'::bytea, 1024, :seq);
SQL
  for try in 1 2 3; do
    pick_cpus 0
    sql "$pg_uri" 'CHECKPOINT'
    b0="$(busy_ticks "$pg_cpus")"; g0="$(pg_ticks)"; t0=$EPOCHREALTIME
    out="$(taskset -c "$load_cpus" "$pg_bin/pgbench" -n -M prepared -c "$PUSH1_CONNS" -j 2 -T "$SECONDS_PER_RUN" \
      -f "$OUT_DIR/insert.sql" "${pg_uri%/*}/$db" 2>&1)"
    b1="$(busy_ticks "$pg_cpus")"; g1="$(pg_ticks)"; t1=$EPOCHREALTIME
    tps="$(sed -nE 's/^tps = ([0-9.]+).*/\1/p' <<<"$out")"
    tx="$(sed -nE 's/^number of transactions actually processed: ([0-9]+).*/\1/p' <<<"$out")"
    [[ -n "$tx" && "$tx" != 0 ]] || { echo "pgbench failed: $out" >&2; exit 1; }
    share="$(foreign_share "$pg_cpus" "$b0" "$b1" "$g0" "$g1" "$(elapsed "$t0" "$t1")")"
    python3 -c "import sys; sys.exit(0 if $share <= $DISTURBED_SHARE else 1)" && break
    echo "  pgbench disturbed (others used $share of PostgreSQL's CPUs), try $try" >&2
  done
  sql "$pg_uri" "DROP DATABASE $db WITH (FORCE)"
  python3 -c 'import os,sys; g0,g1,tx,tps,s,share,limit=sys.argv[1:]; t=os.sysconf("SC_CLK_TCK")
print(tps, round((int(g1)-int(g0))*1000/t/int(tx),4), round((int(g1)-int(g0))/t/float(s),2), int(float(share) > float(limit)))' \
    "$g0" "$g1" "$tx" "$tps" "$SECONDS_PER_RUN" "$share" "$DISTURBED_SHARE"
}

results="$OUT_DIR/cluster.txt"
: > "$results"
for r in $(seq 1 "$ROUNDS"); do
  echo "round $r:" >&2
  read -r tps cpu busy still <<<"$(anchor_pgbench "$r")"
  echo "  pgbench: $tps INSERTs/s, PostgreSQL $cpu ms CPU each, $busy CPUs busy" >&2
  echo "pgbench anchor $tps $tps 0 $cpu $busy $still $r" >> "$results"
  for mode in sqlite "${pg_instances[@]/#/pg}"; do
    tag="cluster_r${r}_${mode}"
    start_mode "$mode" "$tag"
    workloads=(push1)
    [[ "$mode" == sqlite || "$mode" == pg1 ]] && workloads+=(push100 pull)
    for workload in "${workloads[@]}"; do
      read -r line busy still <<<"$(measure "$mode" "$workload")"
      echo "  $workload $mode: $line (PostgreSQL CPUs busy $busy)" >&2
      echo "$workload $mode $(field "$line" requests_per_s) $(field "$line" records_per_s)" \
        "$(field "$line" relay_cpu_ms_per_request) $(field "$line" db_cpu_ms_per_request) $busy $still $r" >> "$results"
    done
    stop_mode "$mode" "$tag"
  done
done

python3 - "$results" "$durability" "$RELAY_CPU_COUNT" "$PG_CPU_COUNT" <<'PY'
import statistics, sys
path, durability, relay_cpus, pg_count = sys.argv[1:5]
runs = {}  # (workload, mode) -> {round: (req/s, records/s, relay cpu, db cpu, pg busy, disturbed)}
for line in open(path):
    workload, mode, req, rec, cpu, db, busy, still, rnd = line.split()
    runs.setdefault((workload, mode), {})[rnd] = (float(req), float(rec), float(cpu), float(db), float(busy), int(still))

def fmt(xs, digits=None):
    if digits is None:
        digits = 0 if statistics.median(xs) >= 100 else 2
    return f"{statistics.median(xs):,.{digits}f} ({min(xs):,.{digits}f}..{max(xs):,.{digits}f})"

def per_round(a, b, index_a, index_b=None):
    # Each round's figure of `a` over that of `b` in the same round.
    index_b = index_a if index_b is None else index_b
    ra, rb = runs.get(a, {}), runs.get(b, {})
    return [ra[r][index_a] / rb[r][index_b] for r in ra if r in rb and rb[r][index_b]]

names = {"push1": "push, 1 op × 1 KiB", "push100": "push, 100 ops × 1 KiB", "pull": "pull of 1000 ops × 1 KiB",
         "pgbench": "pgbench one-row INSERT"}
modes = ["anchor", "sqlite"] + sorted((m for _, m in runs if m.startswith("pg")), key=lambda m: int(m[2:]))
modes = list(dict.fromkeys(modes))
label = {"anchor": "PostgreSQL alone", "sqlite": "SQLite, 1 relay"}
for m in modes:
    if m.startswith("pg"):
        label[m] = f"PostgreSQL, {m[2:]} relay{'s' if m[2:] != '1' else ''}"
print("\n## cluster: SQLite vs PostgreSQL, one and more relays, and pgbench (ratios against SQLite in the same round)")
print(f"PostgreSQL with its default durability ({durability}), as SQLite commits with synchronous=FULL; each relay on")
print(f"{relay_cpus} CPUs of its own, PostgreSQL on {pg_count}, the load generators on 2: for each measurement the")
print("quietest CPUs as it starts (the machine may be shared).")
print("\n| workload | store | requests/s | vs SQLite | records/s | relay CPU ms/request | vs SQLite | PostgreSQL CPU ms/request | "
      "PostgreSQL CPUs busy | disturbed rounds |")
print("|---|---|---|---|---|---|---|---|---|---|")
for workload in names:
    for mode in modes:
        if (workload, mode) not in runs:
            continue
        vals = list(runs[(workload, mode)].values())
        req, rec, cpu, db, busy = ([v[i] for v in vals] for i in range(5))
        still = sum(v[5] for v in vals)
        base = mode in ("sqlite", "anchor")
        req_ratio = "1" if mode == "sqlite" else ("—" if base else fmt(per_round((workload, mode), (workload, "sqlite"), 0), 2))
        cpu_ratio = "1" if mode == "sqlite" else ("—" if base else fmt(per_round((workload, mode), (workload, "sqlite"), 2), 2))
        print(f"| {names[workload]} | {label[mode]} | {fmt(req)} | {req_ratio} | {fmt(rec)} | "
              f"{'—' if mode == 'anchor' else fmt(cpu, 3)} | {cpu_ratio} | {'—' if mode == 'sqlite' else fmt(db, 3)} | "
              f"{'—' if mode == 'sqlite' else fmt(busy, 2)} | {still} |")

def median(xs):
    return statistics.median(xs) if xs else float("nan")
print("\nTargets (medians of the per-round ratios):")
checks = []
pg_cpu = median(per_round(("push1", "pg1"), ("pgbench", "anchor"), 3))
checks.append(("PostgreSQL CPU per push (1 relay) / per pgbench INSERT", pg_cpu, "≤", 1.5))
rate = median(per_round(("push1", "pg1"), ("push1", "sqlite"), 0))
checks.append(("pushes/s, 1 relay on PostgreSQL with defaults / on SQLite", rate, "≥", 0.9))
for workload in ("push1", "push100"):
    ratio = median(per_round((workload, "pg1"), (workload, "sqlite"), 2))
    checks.append((f"relay CPU per {names[workload]} on PostgreSQL / on SQLite", ratio, "≤", 1.5))
for what, value, op, bound in checks:
    ok = value <= bound if op == "≤" else value >= bound
    print(f"- {what}: {value:.2f} ({op} {bound}: {'holds' if ok else 'DOES NOT HOLD'})")
pg = [m for m in modes if m.startswith("pg")]
print(f"- pushes/s with the instances (PostgreSQL's CPUs busy of {pg_count}):",
      ", ".join(f"{m[2:]}: {median([v[0] for v in runs[('push1', m)].values()]):,.0f} "
                f"({median([v[4] for v in runs[('push1', m)].values()]):.2f})" for m in pg if ("push1", m) in runs))
PY
