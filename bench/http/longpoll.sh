#!/usr/bin/env bash
# Row "stateless: 10,000 pulls waiting": CONNS long polls wait on one vault of
# a relay in stateless mode, then one push answers them all; the anchor is
# the minimal Beast long-poll server (per-poll channel and timeout timer, 2
# io threads). Both are driven by the same client (build/bench/longpoll_client,
# built with -DTARNWICK_BENCH=ON) and started fresh each round. Figures (lower
# is better; target ratio <= 1.5 each): server RSS per waiting pull, time from
# the push to the last answer, server CPU time of the fan-out.
#
#   CONNS=10000  CLIENT=build/bench/longpoll_client  (and common.sh's variables)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
CONNS="${CONNS:-10000}"
CLIENT="$(need_client longpoll_client)"
need_relay
need_anchors beast_server
ulimit -n "$(ulimit -Hn)"
if (( $(ulimit -n) < CONNS + 256 )); then
  echo "open-file limit $(ulimit -n) is below $((CONNS + 256)); raise it or lower CONNS" >&2
  exit 1
fi

field() { sed -n "s/.*\b$1=\([-0-9.]*\).*/\1/p" "$2" | tail -1; }
results="$OUT_DIR/longpoll.txt"
: > "$results"
for r in $(seq 1 "$ROUNDS"); do
  start_relay "longpoll-r$r" --mode stateless --max-connections-per-ip 0
  timeout 300 "$CLIENT" --api relay --port "$relay_port" --server-pid "$relay_pid" --conns "$CONNS" --rounds 1 \
    > "$OUT_DIR/longpoll-relay-r$r.txt"
  stop_pid "$relay_pid"

  start_anchor "longpoll-anchor-r$r" --mode longpoll --poll-timeout-ms 120000 --threads 2
  timeout 300 "$CLIENT" --api anchor --port "$anchor_port" --server-pid "$anchor_pid" --conns "$CONNS" --rounds 1 \
    > "$OUT_DIR/longpoll-anchor-r$r.txt"
  stop_pid "$anchor_pid"

  for f in relay anchor; do
    out="$OUT_DIR/longpoll-$f-r$r.txt"
    if [[ "$(field answered "$out")" != "$CONNS" || "$(field non_200 "$out")" != 0 ]]; then
      echo "round $r: the $f did not answer every pull with 200:" >&2
      cat "$out" >&2
      exit 1
    fi
  done
  for m in rss_per_pull_b last_ms server_cpu_ms; do
    record "$results" "$m" "$(field "$m" "$OUT_DIR/longpoll-relay-r$r.txt")" "$(field "$m" "$OUT_DIR/longpoll-anchor-r$r.txt")"
  done
  echo "round $r: relay $(tail -1 "$OUT_DIR/longpoll-relay-r$r.txt")" >&2
  echo "round $r: anchor $(tail -1 "$OUT_DIR/longpoll-anchor-r$r.txt")" >&2
done
summarize "stateless: $CONNS pulls waiting on one vault, one push (relay vs Beast long-poll server, 2 threads)" "$results"
