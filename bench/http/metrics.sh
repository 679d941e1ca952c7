#!/usr/bin/env bash
# Row "metrics": what --metrics-listen costs. The same relay binary with
# metrics on (a /metrics listener of its own, every request counted) against
# metrics off (the anchor), in one run, the two alternating within each round
# so that machine noise spreads over both:
#   health_req/s      wrk keep-alive GET /health, -c64 (as the health row)
#   health_cpu_us     the relay's CPU time per /health request in that run
#   push1x64_pushes/s 64 clients on vaults of their own pushing 1 op × 1 KiB
#                     at a time (as the push row's push1x64)
#   push1x64_cpu_ms   the relay's CPU time per push in that run (what counting
#                     adds, less exposed to the disk's noise than pushes/s)
# Figure: on/off ratios; target ≥ 0.97 (at most 3% lost). After each
# metrics-on run, /metrics is scraped once and must show the requests.
#
#   DURATION=10s  SECONDS_PER_RUN=5  WRK_THREADS=2  (and common.sh's variables)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
DURATION="${DURATION:-10s}"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-5}"
WRK_THREADS="${WRK_THREADS:-2}"
command -v wrk > /dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
CLIENT="$(need_client sync_load)"
need_relay
ulimit -n "$(ulimit -Hn)"

rps() { awk '/Requests\/sec/ {print $2}' "$1"; }
requests() { awk '/requests in/ {print $1}' "$1"; }
# cpu_ticks PID: user + system clock ticks the process has used.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
big=(--max-buffer 1000000000000 --max-connections-per-ip 0 "${UNLIMITED[@]}")

# run_one on|off ROUND: starts a relay with or without metrics, measures both
# loads on it; sets health_rps and push_rps.
run_one() {
  local mode="$1" r="$2" args=() metrics_port=""
  if [[ "$mode" == on ]]; then
    metrics_port="$(free_port)"
    args=(--metrics-listen "127.0.0.1:$metrics_port")
  fi
  start_relay "metrics-$mode-r$r" --db relay.db "${big[@]}" "${args[@]}"
  local url="http://127.0.0.1:$relay_port/health"
  wrk -t"$WRK_THREADS" -c64 -d2s "$url" > /dev/null  # warm-up
  local ticks_before ticks_after
  ticks_before="$(cpu_ticks "$relay_pid")"
  wrk -t"$WRK_THREADS" -c64 -d"$DURATION" "$url" > "$OUT_DIR/metrics-$mode-health-r$r.txt"
  ticks_after="$(cpu_ticks "$relay_pid")"
  health_cpu="$(python3 -c "import os; print(($ticks_after - $ticks_before) * 1e6 / os.sysconf('SC_CLK_TCK') / \
    $(requests "$OUT_DIR/metrics-$mode-health-r$r.txt"))")"
  local push
  push="$("$CLIENT" push --port "$relay_port" --pid "$relay_pid" --payload 1024 --seconds "$SECONDS_PER_RUN" \
    --conns 64 --ops 1)"
  echo "  metrics $mode: push $push" >&2
  if [[ "$mode" == on ]]; then
    local scraped
    scraped="$(curl -sf "http://127.0.0.1:$metrics_port/metrics")"
    grep -q '^tarnwick_relay_http_requests_total{method="GET",route="/health",status="200"} [1-9]' <<<"$scraped" ||
      { echo "the metrics-on relay did not count its /health requests" >&2; exit 1; }
    grep -q '^tarnwick_relay_pushes_total [1-9]' <<<"$scraped" ||
      { echo "the metrics-on relay did not count its pushes" >&2; exit 1; }
  fi
  stop_pid "$relay_pid"
  health_rps="$(rps "$OUT_DIR/metrics-$mode-health-r$r.txt")"
  push_rps="$(field "$push" requests_per_s)"
  push_cpu="$(field "$push" relay_cpu_ms_per_request)"
}

results="$OUT_DIR/metrics.txt"
: > "$results"
for r in $(seq 1 "$ROUNDS"); do
  # Alternate which goes first.
  for mode in $( ((r % 2)) && echo "on off" || echo "off on"); do
    run_one "$mode" "$r"
    if [[ "$mode" == on ]]; then
      on_health="$health_rps" on_health_cpu="$health_cpu" on_push="$push_rps" on_cpu="$push_cpu"
    else
      off_health="$health_rps" off_health_cpu="$health_cpu" off_push="$push_rps" off_cpu="$push_cpu"
    fi
  done
  echo "round $r: health on $on_health off $off_health req/s; push on $on_push off $off_push pushes/s" >&2
  record "$results" health_req/s "$on_health" "$off_health"
  record "$results" health_cpu_us "$on_health_cpu" "$off_health_cpu"
  record "$results" push1x64_pushes/s "$on_push" "$off_push"
  record "$results" push1x64_cpu_ms "$on_cpu" "$off_cpu"
done
summarize "metrics on vs off (anchor: the same relay without --metrics-listen; target ratio ≥ 0.97)" "$results" \
  "metrics on" "metrics off"
