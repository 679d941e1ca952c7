#!/usr/bin/env bash
# Where a push's CPU goes: the relay on 2 CPUs of its own (taskset, the
# quietest now) under 64 clients pushing 1 op × 1 KiB each
# (build/bench/sync_load on two others), sampled with perf (Debian's linux-perf) for PROFILE_SECONDS once the
# load has settled, then shared out by perf_buckets.py: the JSON body, the
# token hash, sealing, the writer's insert and commit, hand-offs between the
# threads, the log line, the answer. Prints the load's JSON line and the
# table; the samples stay in OUT_DIR. Needs perf_event_paranoid ≤ 1 or root.
#
#   PROFILE_SECONDS=5  RELAY_CPU_COUNT=2  RELAY=build/tarnwick-relay  (and common.sh's variables)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
PROFILE_SECONDS="${PROFILE_SECONDS:-5}"
RELAY_CPU_COUNT="${RELAY_CPU_COUNT:-2}"
CLIENT="$(need_client sync_load)"
need_relay
command -v perf >/dev/null || { echo "no perf: apt-get install linux-perf (scripts/setup.sh --bench)" >&2; exit 1; }
cpus="$(quiet_cpus "$RELAY_CPU_COUNT")"
load_cpus="$(quiet_cpus 2 "$cpus")"
[[ -n "$cpus" && -n "$load_cpus" ]] || { echo "needs $((RELAY_CPU_COUNT + 2)) CPUs" >&2; exit 1; }

RELAY_CPUS="$cpus" start_relay profile --max-buffer 1000000000000 "${UNLIMITED[@]}"
taskset -c "$load_cpus" "$CLIENT" push --port "$relay_port" --pid "$relay_pid" --conns 64 --ops 1 --payload 1024 \
  --seconds $((PROFILE_SECONDS + 6)) > "$OUT_DIR/profile-load.json" &
load_pid=$!
bench_pids+=("$load_pid")
sleep 3
perf record -F 999 -g --call-graph dwarf,16384 -p "$relay_pid" -o "$OUT_DIR/push.perf.data" -- sleep "$PROFILE_SECONDS" \
  2> "$OUT_DIR/perf-record.log"
wait "$load_pid"
stop_pid "$relay_pid"
line="$(cat "$OUT_DIR/profile-load.json")"
echo "$line"
perf script -i "$OUT_DIR/push.perf.data" -F comm,tid,period,ip,sym,dso 2>/dev/null \
  | python3 "$bench_here/perf_buckets.py" "$(python3 -c "print(1000 * $(field "$line" relay_cpu_ms_per_request))")"
rm -f "$OUT_DIR/profile"/relay.db*
echo
echo "(relay on CPUs $cpus, load on $load_cpus; perf data in $OUT_DIR/push.perf.data)"
