#!/usr/bin/env bash
# Row "fanout": one push answers CONNS (9000) stateless pulls waiting on one
# vault, all in one run, each round on fresh relays:
#   anchor    one relay in memory (no --redis), every pull waiting on it
#   measured  INSTANCES (3) relays sharing one Redis (--redis), CONNS/INSTANCES
#             pulls waiting on each, the push sent to the first: it answers
#             its own pulls and PUBLISHes once; the others take it from Redis
# Both are driven by build/bench/longpoll_client (built with
# -DTARNWICK_BENCH=ON), which registers the vault through the first instance.
# Figures (lower is better): time from the push to the last answer and to the
# median one, the relays' CPU time during the fan-out summed over the
# instances (and with Redis's added), RSS per waiting pull (the relays' growth
# summed); Redis's own CPU and RSS growth apart. Ratios measured/anchor, each
# round's two figures taken in that round.
#
# Redis is started for the run by scripts/test-redis.sh with its default
# limits.
#
#   CONNS=9000  INSTANCES=3  CLIENT=build/bench/longpoll_client  (and common.sh's variables)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
CONNS="${CONNS:-9000}"
INSTANCES="${INSTANCES:-3}"
CLIENT="$(need_client longpoll_client)"
need_relay
command -v redis-cli >/dev/null || { echo "redis-cli is missing: run scripts/setup.sh --test" >&2; exit 1; }
((CONNS % INSTANCES == 0)) || { echo "CONNS ($CONNS) must be a multiple of INSTANCES ($INSTANCES)" >&2; exit 1; }

# The client holds every connection, and so does the anchor relay; the
# relays inherit this limit.
files_needed=$((CONNS + 256))
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < files_needed)); then
  echo "open-file limit $(ulimit -n) is below $files_needed; raise it or lower CONNS" >&2
  exit 1
fi

# check_open_files PID NEEDED: the running process may open NEEDED files.
check_open_files() {
  local have
  have="$(awk '/^Max open files/ {print $4}' "/proc/$1/limits")"
  if [[ "$have" != unlimited ]] && ((have < $2)); then
    echo "process $1 may open $have files, below the $2 it needs" >&2
    exit 1
  fi
}

start_redis
redis_cli() { timeout 10 redis-cli -u "$redis_uri" "$@"; }

# pick KEY FILE: the last value of KEY=... in the client's output.
pick() { sed -n "s/.*\b$1=\([-0-9.]*\).*/\1/p" "$2" | tail -1; }

# check_run NAME FILE: every pull answered with 200, after the push.
check_run() {
  if [[ "$(pick answered "$2")" != "$CONNS" || "$(pick non_200 "$2")" != 0 || "$(pick early "$2")" != 0 ]]; then
    echo "$1: not every pull was answered with 200 after the push:" >&2
    cat "$2" >&2
    exit 1
  fi
}

results="$OUT_DIR/fanout.txt"
apart="$OUT_DIR/fanout-redis.txt"
: > "$results"
: > "$apart"
per_instance=$((CONNS / INSTANCES))
for r in $(seq 1 "$ROUNDS"); do
  anchor_out="$OUT_DIR/fanout-memory-r$r.txt"
  start_relay "fanout-memory-r$r" --mode stateless --max-connections-per-ip 0
  check_open_files "$relay_pid" "$files_needed"
  timeout 300 "$CLIENT" --api relay --port "$relay_port" --server-pid "$relay_pid" --conns "$CONNS" --rounds 1 \
    > "$anchor_out" || { echo "round $r: the client failed against the relay in memory:" >&2; cat "$anchor_out" >&2; exit 1; }
  stop_pid "$relay_pid"
  check_run "round $r, one relay in memory" "$anchor_out"

  # Each round starts from an empty Redis (the vault registered anew).
  redis_cli FLUSHALL > /dev/null
  measured_out="$OUT_DIR/fanout-redis-r$r.txt"
  ports=() pids=()
  for i in $(seq "$INSTANCES"); do
    start_relay "fanout-redis-r$r-$i" --mode stateless --redis "$redis_uri" --max-connections-per-ip 0
    check_open_files "$relay_pid" $((per_instance + 256))
    ports+=("$relay_port") pids+=("$relay_pid")
  done
  timeout 300 "$CLIENT" --api relay --ports "$(IFS=,; echo "${ports[*]}")" --server-pids "$(IFS=,; echo "${pids[*]}")" \
    --redis-pid "$redis_pid" --conns "$CONNS" --rounds 1 \
    > "$measured_out" || { echo "round $r: the client failed against the relays on Redis:" >&2; cat "$measured_out" >&2; exit 1; }
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  check_run "round $r, $INSTANCES relays on Redis" "$measured_out"

  for m in last_ms p50_ms server_cpu_ms rss_per_pull_b; do
    record "$results" "$m" "$(pick "$m" "$measured_out")" "$(pick "$m" "$anchor_out")"
  done
  redis_cpu="$(pick redis_cpu_ms "$measured_out")"
  record "$results" relays_plus_redis_cpu_ms \
    "$(python3 -c 'import sys; print(float(sys.argv[1]) + float(sys.argv[2]))' "$(pick server_cpu_ms "$measured_out")" "$redis_cpu")" \
    "$(pick server_cpu_ms "$anchor_out")"
  echo "$redis_cpu $(pick redis_rss_kb "$measured_out")" >> "$apart"
  echo "round $r: memory $(tail -1 "$anchor_out")" >&2
  echo "round $r: redis  $(tail -1 "$measured_out")" >&2
done
summarize "fanout: one push, $CONNS pulls waiting on one vault ($INSTANCES relays on one Redis, $per_instance pulls each, vs one relay in memory)" \
  "$results" "$INSTANCES relays + Redis" "1 relay in memory"
python3 - "$apart" "$(nproc)" <<'PY'
import statistics, sys
path, cores = sys.argv[1], sys.argv[2]
cpu, rss = zip(*[(float(a), float(b)) for a, b in (line.split() for line in open(path))])
fmt = lambda xs: f"{statistics.median(xs):,.0f} ({min(xs):,.0f}..{max(xs):,.0f})"
print(f"\nRedis apart: CPU during the fan-out {fmt(cpu)} ms, RSS growth with the pulls waiting {fmt(rss)} KiB.")
print("server_cpu_ms is the relays' CPU (utime+stime from /proc, 10 ms ticks) summed over the instances; "
      "rss_per_pull_b the relays' RSS growth summed, over the pulls.")
print(f"This machine has {cores} core(s), shared by the relays, Redis and the client: the instances cannot "
      "spread the fan-out over more CPU here.")
PY
