#!/usr/bin/env bash
# Row "pull": pulls of a vault of 1000 ops × 1 KiB. The anchor is the raw
# work of such a pull, from the micro-benchmarks: opening 1000 sealed 1 KiB
# payloads (libsodium's decrypt) plus encoding the reply with the fastest
# JSON writer. The relay opens each payload in its thread's locked arena, so
# no system call per payload belongs in it; the older anchor, which locks,
# excludes, unlocks and re-includes a buffer for every payload
# (BM_Envelope_Open), is shown beside it.
#   cpu_ms_per_pull            relay CPU per pull (one client) over the raw work (target ≤ 1.15)
#   cpu_ms_per_pull_vs_locking the same over the raw work with a locked buffer per payload
#   8_clients_vs_1_pulls/s     pulls/s of 8 clients over those of one (target ≥ 1.8)
# The relay's CPUs are not pinned here: bench/http/cores.sh pins the relay
# and the client apart and compares CPU counts.
#
#   SECONDS_PER_RUN=5  CLIENT=build/bench/sync_load  (and common.sh's variables)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-5}"
CLIENT="$(need_client sync_load)"
need_relay
need_anchors crypto_bench json_bench


results="$OUT_DIR/pull.txt"
: > "$results"
for r in $(seq 1 "$ROUNDS"); do
  decrypt_ms="$(gbench_ms "$PERF_BUILD/crypto_bench" 'BM_XChaCha_Decrypt/1024')"
  open_ms="$(gbench_ms "$PERF_BUILD/crypto_bench" 'BM_Envelope_Open/1024')"
  encode_ms="$(gbench_ms "$PERF_BUILD/json_bench" 'Encode/lut' --ops 1000 --payload-bytes 1024)"
  raw_ms="$(python3 -c "print(1000 * $decrypt_ms + $encode_ms)")"
  raw_locking_ms="$(python3 -c "print(1000 * $open_ms + $encode_ms)")"

  start_relay "pull-r$r" --max-buffer 1000000000000 "${UNLIMITED[@]}"
  "$CLIENT" fill --port "$relay_port" --ops 1000 --payload 1024
  one="$("$CLIENT" pull --port "$relay_port" --pid "$relay_pid" --conns 1 --seconds "$SECONDS_PER_RUN")"
  eight="$("$CLIENT" pull --port "$relay_port" --pid "$relay_pid" --conns 8 --threads 4 --seconds "$SECONDS_PER_RUN")"
  stop_pid "$relay_pid"
  printf 'round %s: raw open+encode %s ms (%s ms locking each payload)\n  1 client: %s\n  8 clients: %s\n' \
    "$r" "$raw_ms" "$raw_locking_ms" "$one" "$eight" >&2

  record "$results" cpu_ms_per_pull "$(field "$one" relay_cpu_ms_per_request)" "$raw_ms"
  record "$results" cpu_ms_per_pull_vs_locking "$(field "$one" relay_cpu_ms_per_request)" "$raw_locking_ms"
  record "$results" 8_clients_vs_1_pulls/s "$(field "$eight" requests_per_s)" "$(field "$one" requests_per_s)"
done
summarize "pull of 1000 ops × 1 KiB: relay vs the raw open + encode (targets: cpu ≤ 1.15, 8 clients ≥ 1.8)" "$results"
