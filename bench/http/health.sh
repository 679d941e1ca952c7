#!/usr/bin/env bash
# Row "GET /health": wrk keep-alive load on the relay's /health and on the
# anchor, the minimal Beast coroutine server whose handler takes one
# server-wide FIFO async mutex (as /health takes the server lock), both with
# 2 io threads. Rounds interleave the two so that machine noise spreads over
# both. Figure: requests per second (higher is better; target ratio >= 0.9).
#
#   CONNS="64 256"  DURATION=10s  WRK_THREADS=2  (and common.sh's variables)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
CONNS="${CONNS:-64 256}"
DURATION="${DURATION:-10s}"
WRK_THREADS="${WRK_THREADS:-2}"
command -v wrk > /dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
need_relay
need_anchors beast_server
ulimit -n "$(ulimit -Hn)"

start_relay health --db relay.db --max-connections-per-ip 0
start_anchor health-anchor --mode mutex --threads 2
relay_url="http://127.0.0.1:$relay_port/health"
anchor_url="http://127.0.0.1:$anchor_port/health"
for url in "$relay_url" "$anchor_url"; do
  curl -sf "$url" | grep -q '"status":"ok"' || { echo "no health answer at $url" >&2; exit 1; }
  wrk -t"$WRK_THREADS" -c64 -d2s "$url" > /dev/null  # warm-up
done

rps() { awk '/Requests\/sec/ {print $2}' "$1"; }
results="$OUT_DIR/health.txt"
: > "$results"
for r in $(seq 1 "$ROUNDS"); do
  for c in $CONNS; do
    wrk -t"$WRK_THREADS" -c"$c" -d"$DURATION" --latency "$relay_url" > "$OUT_DIR/health-relay-c$c-r$r.txt"
    wrk -t"$WRK_THREADS" -c"$c" -d"$DURATION" --latency "$anchor_url" > "$OUT_DIR/health-anchor-c$c-r$r.txt"
    relay="$(rps "$OUT_DIR/health-relay-c$c-r$r.txt")"
    anchor="$(rps "$OUT_DIR/health-anchor-c$c-r$r.txt")"
    echo "round $r c=$c: relay $relay req/s, anchor $anchor req/s" >&2
    record "$results" "req/s_c$c" "$relay" "$anchor"
  done
done
summarize "GET /health, wrk -t$WRK_THREADS keep-alive, $DURATION per run (relay vs Beast + FIFO async mutex, 2 threads)" "$results"
