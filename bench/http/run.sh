#!/usr/bin/env bash
# The HTTP speed benchmark: each row script (one file per row of the table)
# measures the relay and its anchor side by side in one run, ROUNDS rounds
# (default 3), and prints medians with min..max and the relay/anchor ratios.
#
#   bench/http/run.sh [row...]      rows: health longpoll push pull cores cluster fanout pairing metrics
#                                   (default: all of them)
#
# Builds nothing of the project: it runs build/tarnwick-relay (RELAY
# overrides) and, for the long-poll and fanout rows, build/bench/longpoll_client,
# for the push, pull, cores and cluster rows build/bench/sync_load, for the pairing
# row build/bench/pair_load (configure with -DTARNWICK_BENCH=ON). The cluster
# row starts its own PostgreSQL 15; its anchor is the relay on SQLite. The
# fanout and pairing rows start their own Redis; their anchor is one relay
# keeping everything in memory. The other anchors come from PERF_DIR
# (default ../shared/perf beside the repository), built there with its own
# build.sh when missing. See common.sh for the other variables.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export OUT_DIR="${OUT_DIR:-$(mktemp -d -t tarnwick-http-speed-XXXXXX)}"
mkdir -p "$OUT_DIR"
rows=("$@")
if ((${#rows[@]} == 0)); then
  rows=()
  for row in health longpoll push pull cores cluster fanout pairing metrics; do [[ -f "$here/$row.sh" ]] && rows+=("$row"); done
fi
status=0
for row in "${rows[@]}"; do
  [[ -f "$here/$row.sh" ]] || { echo "no row script $here/$row.sh" >&2; exit 2; }
  echo "== $row" >&2
  "$here/$row.sh" | tee "$OUT_DIR/summary-$row.md" || status=1
done
echo
echo "(raw results in $OUT_DIR)"
exit "$status"
