#!/usr/bin/env bash
# Speed rows "push": the relay storing pushes against raw SQLite committing
# one transaction per 100 rows of the same table (the anchor), in one run.
#   - one client pushing 100 ops × 1 KiB at a time: ops/s, relay CPU per push
#   - 64 clients, each on its own vault, pushing 1 op at a time: pushes/s and
#     p99 latency, beside one client doing the same
# Ratios are relay ops/s over anchor rows/s. ROUNDS rounds (default 3),
# SECONDS_PER_RUN per measurement (default 5).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
secs="${SECONDS_PER_RUN:-5}"
sqlite_bench="$(anchor sqlite_bench)"
results="$OUT_DIR/push.txt"
: > "$results"

for round in $(seq "$ROUNDS"); do
  rm -f "$OUT_DIR"/anchor.db*
  anchor_line="$("$sqlite_bench" --db "$OUT_DIR/anchor.db" --mode batch100 --seconds "$secs" --payload-bytes 1024)"
  anchor_rows="$(sed -E 's/.*rows_per_s=([0-9.]+).*/\1/' <<<"$anchor_line")"
  rm -f "$OUT_DIR"/anchor.db*

  start_relay push100 --max-buffer 1000000000000
  one="$(sync_load push --port "$port" --pid "$relay_pid" --conns 1 --ops 100 --payload 1024 --seconds "$secs")"
  stop_relay
  start_relay push1 --max-buffer 1000000000000
  single="$(sync_load push --port "$port" --pid "$relay_pid" --conns 1 --ops 1 --payload 1024 --seconds "$secs")"
  many="$(sync_load push --port "$port" --pid "$relay_pid" --conns 64 --ops 1 --payload 1024 --seconds "$secs")"
  stop_relay
  echo "round $round: anchor $anchor_line" >&2
  echo "  100 ops, 1 client: $one" >&2
  echo "  1 op, 1 client: $single" >&2
  echo "  1 op, 64 clients: $many" >&2
  {
    echo "anchor_rows_per_s $anchor_rows"
    echo "push100_ops_per_s $(field "$one" records_per_s)"
    echo "push100_relay_cpu_ms_per_push $(field "$one" relay_cpu_ms_per_request)"
    echo "push100_ratio $(python3 -c "print($(field "$one" records_per_s) / $anchor_rows)")"
    echo "push1x1_pushes_per_s $(field "$single" requests_per_s)"
    echo "push1x1_p99_ms $(field "$single" p99_ms)"
    echo "push1x64_pushes_per_s $(field "$many" requests_per_s)"
    echo "push1x64_p99_ms $(field "$many" p99_ms)"
    echo "push1x64_relay_cpu_ms_per_push $(field "$many" relay_cpu_ms_per_request)"
    echo "push1x64_ratio $(python3 -c "print($(field "$many" requests_per_s) / $anchor_rows)")"
    echo "push1x64_over_one_client $(python3 -c "print($(field "$many" requests_per_s) / $(field "$single" requests_per_s))")"
  } >> "$results"
done
summarize "push (targets: push100_ratio ≥ 0.6, push1x64_ratio ≥ 0.5)" "$results"
