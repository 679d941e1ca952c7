#!/usr/bin/env bash
# Rows "push": the relay storing pushes, against raw SQLite committing one
# transaction per 100 rows of the same table (the anchor, rows/s), in one run.
#   push100   one client pushing 100 ops × 1 KiB at a time: ops/s (target ≥ 0.6)
#   push1x64  64 clients, each on a vault of its own, pushing 1 op at a time:
#             pushes/s (target ≥ 0.5), beside one client doing the same
# With BASELINE_RELAY (an older binary) the 64-client p99 latency is also
# taken on it, in the same round, as the anchor of that metric.
#
#   SECONDS_PER_RUN=5  CLIENT=build/bench/sync_load  (and common.sh's variables)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-5}"
CLIENT="$(need_client sync_load)"
need_relay
need_anchors sqlite_bench

load() { "$CLIENT" push --port "$relay_port" --pid "$relay_pid" --payload 1024 --seconds "$SECONDS_PER_RUN" "$@"; }
big=(--max-buffer 1000000000000)

results="$OUT_DIR/push.txt"
: > "$results"
for r in $(seq 1 "$ROUNDS"); do
  rm -f "$OUT_DIR"/anchor.db*
  anchor_line="$("$PERF_BUILD/sqlite_bench" --db "$OUT_DIR/anchor.db" --mode batch100 \
    --seconds "$SECONDS_PER_RUN" --payload-bytes 1024)"
  rm -f "$OUT_DIR"/anchor.db*
  anchor_rows="$(sed -E 's/.*rows_per_s=([0-9.]+).*/\1/' <<<"$anchor_line")"

  start_relay "push100-r$r" "${big[@]}" "${UNLIMITED[@]}"
  one="$(load --conns 1 --ops 100)"
  stop_pid "$relay_pid"
  start_relay "push1-r$r" "${big[@]}" "${UNLIMITED[@]}"
  single="$(load --conns 1 --ops 1)"
  many="$(load --conns 64 --ops 1)"
  stop_pid "$relay_pid"
  echo "round $r: anchor $anchor_line" >&2
  printf '  100 ops, 1 client: %s\n  1 op, 1 client: %s\n  1 op, 64 clients: %s\n' "$one" "$single" "$many" >&2

  record "$results" push100_ops/s "$(field "$one" records_per_s)" "$anchor_rows"
  record "$results" push100_cpu_ms "$(field "$one" relay_cpu_ms_per_request)" \
    "$(python3 -c "print(100000 / $anchor_rows)")"
  record "$results" push1x64_pushes/s "$(field "$many" requests_per_s)" "$anchor_rows"
  record "$results" push1x64_vs_1x1_pushes/s "$(field "$many" requests_per_s)" "$(field "$single" requests_per_s)"
  if [[ -n "${BASELINE_RELAY:-}" ]]; then
    RELAY="$(realpath -m "$BASELINE_RELAY")" start_relay "baseline-r$r" "${big[@]}"
    baseline="$(load --conns 64 --ops 1)"
    stop_pid "$relay_pid"
    echo "  baseline, 1 op, 64 clients: $baseline" >&2
    record "$results" push1x64_p99_ms_vs_baseline "$(field "$many" p99_ms)" "$(field "$baseline" p99_ms)"
  fi
done
summarize "push: relay vs raw SQLite with one transaction per 100 rows (anchor = rows/s; targets: push100 ≥ 0.6, push1x64 ≥ 0.5)" "$results"
