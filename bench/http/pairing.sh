#!/usr/bin/env bash
# Row "pairing": the latency of whole pairing roads, from the create to the
# bundle collected (every step of one pairing: create, join info, client
# auth, the host's poll of it, both confirmations, bundle upload and
# collection), each mode on fresh relays every round:
#   memory  one relay, sessions in its memory (the anchor of every ratio)
#   redis1  one relay with --redis: every step a round trip to Redis
#   redis3  three relays sharing one Redis, each step of a road through the
#           instance after the one of the step before, as behind a balancer
# Workloads, in this order on the mode's relays:
#   seq  SEQ_ROADS roads (800) one after another on one client
#   par  PAR_ROADS roads (1200) over PAR_CONNS clients (4) at once
# All relays run in stateless mode: pairing needs a registered vault, and
# stateless instances on one Redis share their registrations there, so the
# vault registered through the first instance opens sessions on any of them
# (store-and-forward instances would each need the vault in a store of
# their own, or PostgreSQL). Figures: roads/s, road latency p50 and p99, the
# relays' CPU per road (summed over the instances) and Redis's apart; ratios
# against memory in the same round. Driven by build/bench/pair_load (built
# with -DTARNWICK_BENCH=ON); Redis is started for the run by
# scripts/test-redis.sh and emptied before each mode's relays start.
#
# Every session stays in the table (or in Redis) until it expires, at least
# five minutes, and a relay holds 2048 at most: SEQ_ROADS + PAR_ROADS must
# stay below that.
#
#   SEQ_ROADS=800  PAR_ROADS=1200  PAR_CONNS=4  BUNDLE_BYTES=2048
#   CLIENT=build/bench/pair_load  (and common.sh's variables)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
SEQ_ROADS="${SEQ_ROADS:-800}"
PAR_ROADS="${PAR_ROADS:-1200}"
PAR_CONNS="${PAR_CONNS:-4}"
BUNDLE_BYTES="${BUNDLE_BYTES:-2048}"
CLIENT="$(need_client pair_load)"
need_relay
command -v redis-cli >/dev/null || { echo "redis-cli is missing: run scripts/setup.sh --test" >&2; exit 1; }
if ((SEQ_ROADS + PAR_ROADS >= 2048)); then
  echo "SEQ_ROADS + PAR_ROADS ($((SEQ_ROADS + PAR_ROADS))) must stay below 2048, the sessions a relay holds" >&2
  exit 1
fi
if ((PAR_CONNS >= 64)); then
  echo "PAR_CONNS ($PAR_CONNS) must stay below 64, the live sessions of one vault" >&2
  exit 1
fi

start_redis

# start_mode MODE TAG: MODE's relays; sets ports and pids (comma lists) and
# redis_args (the pair_load arguments for Redis's CPU).
start_mode() {
  local mode="$1" tag="$2" n i p=() q=()
  case "$mode" in
    memory)
      start_relay "$tag" --mode stateless "${UNLIMITED[@]}"
      p=("$relay_port"); q=("$relay_pid"); redis_args=()
      ;;
    redis1 | redis3)
      n="${mode#redis}"
      timeout 10 redis-cli -u "$redis_uri" FLUSHALL > /dev/null
      for i in $(seq "$n"); do
        start_relay "$tag-$i" --mode stateless --redis "$redis_uri" "${UNLIMITED[@]}"
        p+=("$relay_port"); q+=("$relay_pid")
      done
      redis_args=(--redis-pid "$redis_pid")
      ;;
  esac
  ports="$(IFS=,; echo "${p[*]}")"
  pids="$(IFS=,; echo "${q[*]}")"
}

# measure WORKLOAD: one pair_load run against the running mode; prints its JSON line.
measure() {
  local load=("$CLIENT" --port "$ports" --pid "$pids" "${redis_args[@]}" --bundle-bytes "$BUNDLE_BYTES" --timeout-s 240)
  case "$1" in
    seq) load+=(--roads "$SEQ_ROADS" --conns 1) ;;
    par) load+=(--roads "$PAR_ROADS" --conns "$PAR_CONNS") ;;
  esac
  timeout 300 "${load[@]}"
}

results="$OUT_DIR/pairing.txt"
: > "$results"
for r in $(seq 1 "$ROUNDS"); do
  echo "round $r:" >&2
  for mode in memory redis1 redis3; do
    start_mode "$mode" "pairing-r$r-$mode"
    for workload in seq par; do
      line="$(measure "$workload")" || { echo "round $r: pair_load failed on $mode ($workload)" >&2; exit 1; }
      echo "  $workload $mode: $line" >&2
      echo "$workload $mode $(field "$line" roads_per_s) $(field "$line" p50_ms) $(field "$line" p99_ms)" \
        "$(field "$line" relay_cpu_ms_per_road) $(field "$line" redis_cpu_ms_per_road) $r" >> "$results"
    done
    for pid in ${pids//,/ }; do stop_pid "$pid"; done
  done
done

python3 - "$results" "$(nproc)" "$SEQ_ROADS" "$PAR_ROADS" "$PAR_CONNS" "$BUNDLE_BYTES" <<'PY'
import statistics, sys
path, cores, seq_roads, par_roads, par_conns, bundle = sys.argv[1:7]
runs = {}  # (workload, mode) -> {round: (roads/s, p50, p99, relay cpu, redis cpu)}
for line in open(path):
    workload, mode, *values, rnd = line.split()
    runs.setdefault((workload, mode), {})[rnd] = tuple(float(v) for v in values)

def fmt(xs, digits=None):
    if digits is None:
        digits = 0 if statistics.median(xs) >= 100 else 2
    return f"{statistics.median(xs):,.{digits}f} ({min(xs):,.{digits}f}..{max(xs):,.{digits}f})"

def ratio(workload, mode, index):
    # Each round's figure over the in-memory relay's in that same round.
    base = runs[(workload, "memory")]
    xs = [v[index] / base[r][index] for r, v in runs[(workload, mode)].items() if base.get(r) and base[r][index]]
    return fmt(xs, 2) if xs else "—"

names = {"seq": f"{seq_roads} roads in sequence", "par": f"{par_roads} roads, {par_conns} at once"}
modes = {"memory": "1 relay in memory", "redis1": "1 relay on Redis", "redis3": "3 relays on Redis, each step through the next"}
print("\n## pairing: whole roads, create to bundle collected (ratios against the relay in memory in the same round)")
print(f"Stateless mode, a bundle of {bundle} bytes; 8 requests a road. This machine has {cores} core(s), shared by")
print("the relays, Redis and the client.")
print("\n| workload | relays | roads/s | vs memory | p50 ms | vs memory | p99 ms | vs memory | relay CPU ms/road | vs memory | Redis CPU ms/road |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for workload in names:
    for mode in modes:
        if (workload, mode) not in runs:
            continue
        vals = list(runs[(workload, mode)].values())
        rps, p50, p99, cpu, redis = ([v[i] for v in vals] for i in range(5))
        anchor = mode == "memory"
        vs = lambda i: "1" if anchor else ratio(workload, mode, i)
        print(f"| {names[workload]} | {modes[mode]} | {fmt(rps)} | {vs(0)} | {fmt(p50)} | {vs(1)} | {fmt(p99)} | {vs(2)} | "
              f"{fmt(cpu, 3)} | {vs(3)} | {'—' if anchor else fmt(redis, 3)} |")
PY
