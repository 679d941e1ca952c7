#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz) and runs each one for
# a bounded time. Separate from the test suite: it needs clang and takes
# minutes, not seconds.
#
#   scripts/fuzz.sh [seconds per target] [target...]
#
# Seconds default to $FUZZ_SECONDS, else 60. Targets default to all of them:
# the p2p decoders (multistream_fuzz noise_handshake_fuzz noise_transport_fuzz
# yamux_fuzz protobuf_fuzz wire_fuzz) and the HTTP side's (push_body_fuzz
# pull_query_fuzz base64url_fuzz uuid_fuzz pairing_body_fuzz router_fuzz
# forward_message_fuzz pair_record_fuzz). $FUZZ_ARGS is passed on to every run (for example
# "-jobs=2 -workers=2"). The corpus grows in build-fuzz/corpus/<target> from
# the generated seeds and the committed inputs in fuzz/corpus/<target>; inputs
# that fail land in build-fuzz/artifacts/<target>/. Exits non-zero if any
# target failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
"$root/scripts/setup.sh" --fuzz

seconds=${FUZZ_SECONDS:-60}
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
all_targets=(multistream_fuzz noise_handshake_fuzz noise_transport_fuzz yamux_fuzz protobuf_fuzz wire_fuzz
  push_body_fuzz pull_query_fuzz base64url_fuzz uuid_fuzz pairing_body_fuzz router_fuzz forward_message_fuzz
  pair_record_fuzz)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_FUZZ=ON -DTARNWICK_UNIT_TESTS_ONLY=ON >/dev/null
cmake --build "$build" --target fuzz_all -j"$(nproc)"

rm -rf "$build/seeds"
"$build/fuzz/fuzz_seeds" "$build/seeds"

status=0
summary=()
for t in "${targets[@]}"; do
  if [[ ! -x "$build/fuzz/$t" ]]; then
    echo "unknown fuzz target: $t" >&2
    exit 2
  fi
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  dirs=("$corpus" "$build/seeds/$t")
  [[ -d "$root/fuzz/corpus/$t" ]] && dirs+=("$root/fuzz/corpus/$t")
  log="$build/artifacts/$t.log"
  echo "== $t: ${seconds}s"
  # Committed inputs first, on their own: a regression fails at once.
  if [[ -d "$root/fuzz/corpus/$t" ]] && ! "$build/fuzz/$t" -runs=0 "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    echo "$t: a committed input fails (see $log)"
    summary+=("$t: FAILED on fuzz/corpus/$t")
    status=1
    continue
  fi
  # shellcheck disable=SC2086
  if "$build/fuzz/$t" "${dirs[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 ${FUZZ_ARGS:-} >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log and $artifacts/)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  summary+=("$t: $result, ${runs:-?} runs, ${rate:-?} exec/s, $cov")
  echo "${summary[-1]}"
done

echo "== summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit $status
