#!/usr/bin/env bash
# Speed row "pull": pulls of a vault of 1000 ops × 1 KiB. The anchor is the
# raw work of such a pull: opening 1000 sealed envelopes of 1 KiB (libsodium,
# with the locked buffer each opened payload passes through) plus encoding
# the reply with the fastest JSON writer, from the micro-benchmarks.
#   - relay CPU per pull (one client) over the anchor's time
#   - pulls/s of 8 clients over pulls/s of one
# ROUNDS rounds (default 3), SECONDS_PER_RUN per measurement (default 5).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
secs="${SECONDS_PER_RUN:-5}"
crypto_bench="$(anchor crypto_bench)"
json_bench="$(anchor json_bench)"
results="$OUT_DIR/pull.txt"
: > "$results"

# Median time of one Google Benchmark case, in milliseconds.
gbench_ms() {
  local bench="$1" filter="$2"; shift 2
  "$bench" "$@" --benchmark_filter="^$filter\$" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print(b["real_time"] * scale[b["time_unit"]])
        break'
}

for round in $(seq "$ROUNDS"); do
  open_ms="$(gbench_ms "$crypto_bench" 'BM_Envelope_Open/1024')"
  encode_ms="$(gbench_ms "$json_bench" 'Encode/lut' --ops 1000 --payload-bytes 1024)"
  raw_ms="$(python3 -c "print(1000 * $open_ms + $encode_ms)")"

  start_relay pull --max-buffer 1000000000000
  sync_load fill --port "$port" --ops 1000 --payload 1024
  one="$(sync_load pull --port "$port" --pid "$relay_pid" --conns 1 --seconds "$secs")"
  eight="$(sync_load pull --port "$port" --pid "$relay_pid" --conns 8 --seconds "$secs")"
  stop_relay
  echo "round $round: raw open+encode ${raw_ms} ms; 1 client: $one" >&2
  echo "  8 clients: $eight" >&2
  {
    echo "anchor_raw_ms $raw_ms"
    echo "relay_cpu_ms_per_pull $(field "$one" relay_cpu_ms_per_request)"
    echo "cpu_over_raw $(python3 -c "print($(field "$one" relay_cpu_ms_per_request) / $raw_ms)")"
    echo "pulls_per_s_1 $(field "$one" requests_per_s)"
    echo "pulls_per_s_8 $(field "$eight" requests_per_s)"
    echo "eight_over_one $(python3 -c "print($(field "$eight" requests_per_s) / $(field "$one" requests_per_s))")"
    echo "p99_ms_8 $(field "$eight" p99_ms)"
  } >> "$results"
done
summarize "pull of 1000 ops × 1 KiB (targets: cpu_over_raw ≤ 1.15, eight_over_one ≥ 1.8)" "$results"
