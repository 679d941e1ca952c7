#!/usr/bin/env bash
# Row "cores": the relay on 2, 4 and 8 allowed CPUs (taskset; its io and
# reader pools follow the CPUs it may use), the load client on CPUs of its
# own, all in one run, ROUNDS rounds.
#   pull    8 clients pulling a vault of 1000 ops × 1 KiB (and 1 client on
#           2 CPUs): pulls/s and the relay's CPU per pull
#   push    64 clients, each on a vault of its own, pushing 1 op at a time
#   rss     the relay's resident memory after its pull load, also with the
#           relay on every allowed CPU (the client then shares them)
# Ratios, with the targets where there is one:
#   pull_8_vs_1_clients@2       ≥ 1.8
#   pull_Ncpu_vs_2cpu           ≥ 4 for 8 CPUs
#   pull_cpu_ms@2_vs_raw        relay CPU per pull (1 client) over the raw
#                               work: 1000 × crypto_bench BM_XChaCha_Decrypt/1024
#                               + json_bench Encode/lut, on one of the relay's
#                               CPUs in the same round (≤ 1.15); _vs_locking:
#                               with BM_Envelope_Open, which locks a buffer per payload
#   push_Ncpu_vs_2cpu
#   rss_Ncpu_vs_2cpu, rss_allcpu_vs_2cpu   ≤ 1.5 for all CPUs
# The machine may be shared: each load run also measures how busy other
# processes kept the relay's CPUs (their busy time from /proc/stat, less the
# relay's own); a run above DISTURBED_PCT is taken again, up to
# twice, and the last figure kept. busy_other_{pull,push}_pct@N show what
# remained (over 100: the ratio column is that share).
#
#   CORES="2 4 8"  FIRST_CPU=0 (index of the relay's first CPU among the allowed ones)
#   CLIENT_CPUS=4 (the last ones allowed)  DISTURBED_PCT=10  SECONDS_PER_RUN=5
#   RELAY_ENV= (variables for the relay alone, e.g. MALLOC_ARENA_MAX=8)
#   (and common.sh's variables)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-5}"
CORES="${CORES:-2 4 8}"
FIRST_CPU="${FIRST_CPU:-0}"
CLIENT_CPUS="${CLIENT_CPUS:-4}"
RELAY_ENV="${RELAY_ENV:-}"
DISTURBED_PCT="${DISTURBED_PCT:-10}"
CLIENT="$(need_client sync_load)"
need_relay
need_anchors crypto_bench json_bench

mapfile -t allowed < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
join_cpus() { local IFS=,; echo "$*"; }
client_cpus="$(join_cpus "${allowed[@]: -$CLIENT_CPUS}")"
all_cpus="$(join_cpus "${allowed[@]}")"
# relay_cpus N: the relay's N CPUs, apart from the client's; empty when they do not fit.
relay_cpus() {
  ((FIRST_CPU + $1 + CLIENT_CPUS <= ${#allowed[@]})) || return 0
  join_cpus "${allowed[@]:$FIRST_CPU:$1}"
}

# busy_jiffies CPUS: the time those CPUs spent on anything but idling so far
# (user, nice, system, irq, softirq: the relay's own time counts its
# interrupt work too).
busy_jiffies() {
  python3 - "$1" <<'PY'
import sys
want = {f"cpu{c}" for c in sys.argv[1].split(",")}
print(sum(sum(map(int, l.split()[1:4] + l.split()[6:8])) for l in open("/proc/stat") if l.split()[0] in want))
PY
}
# own_jiffies PID: the process's user + system time so far.
own_jiffies() { python3 -c 'import sys; f=open(f"/proc/{sys.argv[1]}/stat").read().rsplit(")",1)[1].split(); print(int(f[11])+int(f[12]))' "$1"; }
now_jiffies() { python3 -c 'import os, time; print(int(time.monotonic() * os.sysconf("SC_CLK_TCK")))'; }
# pinned_to CPU COMMAND...: a command or function of this script, run on that CPU only.
pinned_to() { (taskset -pc "$1" "$BASHPID" > /dev/null && "${@:2}"); }

# measured CPUS ARGS...: runs the client (ARGS) against the relay, again
# while other processes kept the relay's CPUs busier than DISTURBED_PCT
# (twice at most); prints the client's JSON line with "busy_other_pct" added.
measured() {
  local cpus="$1" n try line b0 o0 t0 other; shift
  n="$(tr , ' ' <<<"$cpus" | wc -w)"
  for try in 1 2 3; do
    b0="$(busy_jiffies "$cpus")"; o0="$(own_jiffies "$relay_pid")"; t0="$(now_jiffies)"
    line="$(taskset -c "$client_cpus" "$CLIENT" "$@" --port "$relay_port" --pid "$relay_pid")"
    other="$(python3 -c "print(max(0.0, 100 * (($(busy_jiffies "$cpus") - $b0) - ($(own_jiffies "$relay_pid") - $o0)) \
      / ($n * max(1, $(now_jiffies) - $t0))))")"
    python3 -c "print($other <= $DISTURBED_PCT)" | grep -q True && break
    echo "  (other processes kept the relay's CPUs $other% busy: again)" >&2
  done
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); d["busy_other_pct"]=round(float(sys.argv[2]),1); print(json.dumps(d))' \
    "$line" "$other"
}

rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

# start_pinned NAME CPUS: the relay on those CPUs only.
start_pinned() {
  local saved="$RELAY"
  RELAY="$OUT_DIR/pinned-relay"
  printf '#!/bin/sh\nexec env %s taskset -c %s "%s" "$@"\n' "$RELAY_ENV" "$2" "$saved" > "$RELAY"
  chmod +x "$RELAY"
  start_relay "$1" --max-buffer 1000000000000 "${UNLIMITED[@]}"
  RELAY="$saved"
}

pull8=(pull --conns 8 --threads 4 --seconds "$SECONDS_PER_RUN")
results="$OUT_DIR/cores.txt"
: > "$results"
echo "relay CPUs from index $FIRST_CPU of ${#allowed[@]} allowed, client on $client_cpus" >&2
for r in $(seq 1 "$ROUNDS"); do
  two="$(relay_cpus 2)"
  [[ -n $two ]] || { echo "fewer than $((2 + FIRST_CPU + CLIENT_CPUS)) allowed CPUs: no row" >&2; exit 1; }
  anchor_cpu="${two%%,*}"
  decrypt_ms="$(pinned_to "$anchor_cpu" gbench_ms "$PERF_BUILD/crypto_bench" 'BM_XChaCha_Decrypt/1024')"
  open_ms="$(pinned_to "$anchor_cpu" gbench_ms "$PERF_BUILD/crypto_bench" 'BM_Envelope_Open/1024')"
  encode_ms="$(pinned_to "$anchor_cpu" gbench_ms "$PERF_BUILD/json_bench" 'Encode/lut' --ops 1000 --payload-bytes 1024)"
  raw_ms="$(python3 -c "print(1000 * $decrypt_ms + $encode_ms)")"
  raw_locking_ms="$(python3 -c "print(1000 * $open_ms + $encode_ms)")"
  echo "round $r: raw pull work $raw_ms ms ($raw_locking_ms ms locking each payload), on CPU $anchor_cpu" >&2

  declare -A pulls=() pushes=() rss=()
  for n in $CORES all; do
    if [[ $n == all ]]; then cpus="$all_cpus"; else cpus="$(relay_cpus "$n")"; fi
    [[ -n $cpus ]] || { echo "  $n CPUs: do not fit beside the client's, skipped" >&2; continue; }
    start_pinned "cores$n-r$r" "$cpus"
    threads="$(sed -n 's/.*io threads: \([0-9]*\).*/\1/p' "$OUT_DIR/cores$n-r$r/relay.log")"
    taskset -c "$client_cpus" "$CLIENT" fill --port "$relay_port" --ops 1000 --payload 1024
    if [[ $n == all ]]; then
      # Only the memory: the client shares the relay's CPUs here.
      taskset -c "$client_cpus" "$CLIENT" "${pull8[@]}" --port "$relay_port" > /dev/null
      sleep 1
      rss[$n]="$(rss_mb "$relay_pid")"
      stop_pid "$relay_pid"
      echo "  all ${#allowed[@]} CPUs ($threads io threads): RSS after the pull load ${rss[$n]} MB" >&2
      record "$results" "rss_allcpu_vs_2cpu_MB" "${rss[$n]}" "${rss[2]}"
      continue
    fi
    if [[ $n == 2 ]]; then one="$(measured "$cpus" pull --conns 1 --seconds "$SECONDS_PER_RUN")"; fi
    eight="$(measured "$cpus" "${pull8[@]}")"
    sleep 1
    rss[$n]="$(rss_mb "$relay_pid")"
    stop_pid "$relay_pid"
    start_pinned "cores$n-push-r$r" "$cpus"
    many="$(measured "$cpus" push --conns 64 --threads 4 --ops 1 --payload 1024 --seconds "$SECONDS_PER_RUN")"
    stop_pid "$relay_pid"
    pulls[$n]="$(field "$eight" requests_per_s)"
    pushes[$n]="$(field "$many" requests_per_s)"
    printf '  %s CPUs (%s; %s io threads):\n    pull, 8 clients: %s\n    push, 64 clients: %s\n    RSS after the pull load: %s MB\n' \
      "$n" "$cpus" "$threads" "$eight" "$many" "${rss[$n]}" >&2

    record "$results" "busy_other_pull_pct@$n" "$(field "$eight" busy_other_pct)" 100
    record "$results" "busy_other_push_pct@$n" "$(field "$many" busy_other_pct)" 100
    record "$results" "pull8_cpu_ms@${n}_vs_raw" "$(field "$eight" relay_cpu_ms_per_request)" "$raw_ms"
    if [[ $n == 2 ]]; then
      echo "    pull, 1 client: $one" >&2
      record "$results" "pull_8_vs_1_clients@2" "${pulls[2]}" "$(field "$one" requests_per_s)"
      record "$results" "pull_cpu_ms@2_vs_raw" "$(field "$one" relay_cpu_ms_per_request)" "$raw_ms"
      record "$results" "pull_cpu_ms@2_vs_locking" "$(field "$one" relay_cpu_ms_per_request)" "$raw_locking_ms"
    else
      record "$results" "pull_${n}cpu_vs_2cpu" "${pulls[$n]}" "${pulls[2]}"
      record "$results" "push_${n}cpu_vs_2cpu" "${pushes[$n]}" "${pushes[2]}"
      record "$results" "rss_${n}cpu_vs_2cpu_MB" "${rss[$n]}" "${rss[2]}"
    fi
  done
done
summarize "relay on 2, 4, 8 CPUs, client on CPUs of its own (targets: pull 8 vs 1 client ≥ 1.8, 8 vs 2 CPUs ≥ 4, CPU per pull ≤ 1.15 × raw, RSS all vs 2 CPUs ≤ 1.5)" "$results"
