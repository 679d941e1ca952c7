#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz) and runs them in one
# of two modes. Separate from the unit tests: it needs clang.
#
#   scripts/fuzz.sh [seconds per target] [target...]   explore
#   scripts/fuzz.sh --check [target...]                 fixed-seed check
#
# Targets default to all of them: the p2p decoders (multistream_fuzz
# noise_handshake_fuzz noise_transport_fuzz yamux_fuzz protobuf_fuzz
# wire_fuzz tls_certificate_fuzz), the HTTP side's (push_body_fuzz pull_query_fuzz
# base64url_fuzz uuid_fuzz pairing_body_fuzz router_fuzz forward_message_fuzz
# pair_record_fuzz) and the PROXY protocol header's (proxy_header_fuzz).
# Both modes replay the generated seeds and the committed
# inputs in fuzz/corpus/<target> first, so a regression fails at once, and
# exit non-zero if any target failed, naming the failing input.
#
# Explore (for a developer, after changing a decoder): one target after the
# other, each for the given seconds ($FUZZ_SECONDS, else 60) with a random
# seed. The corpus grows in build-fuzz/corpus/<target> from run to run;
# inputs that fail land in build-fuzz/artifacts/<target>/. $FUZZ_ARGS is
# passed on to every run (for example "-jobs=2 -workers=2").
#
# Check (the test command's step): reproducible and bounded. Each target
# fuzzes from the generated seeds and its committed inputs only (never the
# grown corpus) with seed CHECK_SEED for its fixed number of runs in
# check_runs below (about 10 s of one CPU each), with nothing that depends
# on where memory lies or on time: no CMP-guided mutations (the values
# compared include addresses, which ASLR changes from one run to the next;
# the build leaves out the address-dependent coverage, see
# fuzz/CMakeLists.txt), and nothing timed (below). The same binary, seed and
# inputs then try the same inputs again, so a tree that passed once passes
# again. All targets run in parallel, one per CPU the process may use
# (nproc); each gets a line with its result, runs, exec/s and coverage, and
# its logs, new inputs and any failing input stay in
# build-fuzz/check/<target>/. An input that fails belongs in
# fuzz/corpus/<target>/ with its fix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
"$root/scripts/setup.sh" --fuzz

mode=explore
seconds=${FUZZ_SECONDS:-60}
if [[ "${1:-}" == --check ]]; then
  mode=check
  shift
elif [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

CHECK_SEED=1
# Runs per target in check mode: about 10 s of one CPU each here, so that all
# of them take a minute or two on 2 CPUs. A new target needs a row.
declare -A check_runs=(
  [multistream_fuzz]=500000 [noise_handshake_fuzz]=45000 [noise_transport_fuzz]=30000
  [yamux_fuzz]=80000 [protobuf_fuzz]=450000 [wire_fuzz]=900000 [tls_certificate_fuzz]=1400000
  [push_body_fuzz]=200000 [pull_query_fuzz]=500000 [base64url_fuzz]=400000 [uuid_fuzz]=600000
  [pairing_body_fuzz]=300000 [router_fuzz]=300000 [forward_message_fuzz]=2500000 [pair_record_fuzz]=4000000
  [proxy_header_fuzz]=1000000
)
all_targets=(multistream_fuzz noise_handshake_fuzz noise_transport_fuzz yamux_fuzz protobuf_fuzz wire_fuzz
  tls_certificate_fuzz
  push_body_fuzz pull_query_fuzz base64url_fuzz uuid_fuzz pairing_body_fuzz router_fuzz forward_message_fuzz
  pair_record_fuzz proxy_header_fuzz)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_FUZZ=ON -DTARNWICK_UNIT_TESTS_ONLY=ON >/dev/null
cmake --build "$build" --target fuzz_all -j"$(nproc)"

rm -rf "$build/seeds"
"$build/fuzz/fuzz_seeds" "$build/seeds"

for t in "${targets[@]}"; do
  if [[ ! -x "$build/fuzz/$t" ]]; then
    echo "unknown fuzz target: $t" >&2
    exit 2
  fi
  if [[ $mode == check && -z "${check_runs[$t]:-}" ]]; then
    echo "no check_runs row for $t in $0" >&2
    exit 2
  fi
done

# The inputs every run of target $1 starts from.
starting_inputs() {
  inputs=("$build/seeds/$1")
  [[ -d "$root/fuzz/corpus/$1" ]] && inputs+=("$root/fuzz/corpus/$1")
  return 0
}

# The input libFuzzer wrote on failure (log $1), and the committed or
# generated input it came from if it is one of them.
failing_input() {
  local written
  written=$(sed -n 's/.*Test unit written to //p' "$1" | tail -1)
  [[ -n "$written" ]] || { echo "no input written, see $1"; return 0; }
  local d f
  for d in "${inputs[@]}"; do
    for f in "$d"/*; do
      if [[ -f "$f" ]] && cmp -s "$f" "$written"; then
        echo "$f"
        return 0
      fi
    done
  done
  echo "$written"
}

stats() {
  local runs rate cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$1" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$1" | tail -1 || true)
  echo "${runs:-?} runs, ${rate:-?} exec/s, $cov"
}

# Check mode, one target: its result line goes to build-fuzz/check/<t>/result.
check_target() {
  local t=$1 dir="$build/check/$1" start=$SECONDS result
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  starting_inputs "$t"
  if ! "$build/fuzz/$t" -runs=0 -artifact_prefix="$dir/artifacts/" "${inputs[@]}" >"$dir/replay.log" 2>&1; then
    result="FAILED replaying $(failing_input "$dir/replay.log") (log $dir/replay.log)"
  # Nothing timed may change what runs: no RSS limit, whose watcher thread
  # starts while the first inputs run and disturbs the leak check's count of
  # allocations (the limit on one allocation stays), and no purging or
  # releasing of the allocator's memory every few seconds, which changes the
  # addresses later allocations get.
  elif ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_release_to_os_interval_ms=-1" \
      "$build/fuzz/$t" "$dir/corpus" "${inputs[@]}" -seed="$CHECK_SEED" -runs="${check_runs[$t]}" -use_cmp=0 \
      -reload=0 -timeout=30 -rss_limit_mb=0 -malloc_limit_mb=2048 -purge_allocator_interval=-1 \
      -artifact_prefix="$dir/artifacts/" -print_final_stats=1 >"$dir/fuzz.log" 2>&1; then
    result="ok, $(stats "$dir/fuzz.log")"
  else
    result="FAILED on $(failing_input "$dir/fuzz.log") (log $dir/fuzz.log), $(stats "$dir/fuzz.log")"
  fi
  local replayed
  replayed=$(sed -n 's/.*seed corpus: files: \([0-9]*\).*/\1/p' "$dir/replay.log" | head -1)
  echo "$t: $result; ${replayed:-?} inputs replayed; $((SECONDS - start)) s" >"$dir/result"
  cat "$dir/result"
}

if [[ $mode == check ]]; then
  jobs=$(nproc)
  echo "== fuzz check: ${#targets[@]} targets, seed $CHECK_SEED, $jobs at a time"
  start=$SECONDS
  running=0
  for t in "${targets[@]}"; do
    if ((running >= jobs)); then
      wait -n || true
      running=$((running - 1))
    fi
    check_target "$t" &
    running=$((running + 1))
  done
  wait
  status=0
  echo "== fuzz check summary ($((SECONDS - start)) s)"
  for t in "${targets[@]}"; do
    line=$(cat "$build/check/$t/result" 2>/dev/null || echo "$t: FAILED (no result)")
    echo "$line"
    [[ "$line" == "$t: ok,"* ]] || status=1
  done
  if ((status)); then
    echo "reproduce with: $build/fuzz/<target> <failing input>"
  fi
  exit $status
fi

status=0
summary=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  starting_inputs "$t"
  log="$build/artifacts/$t.log"
  echo "== $t: ${seconds}s"
  if ! "$build/fuzz/$t" -runs=0 -artifact_prefix="$artifacts/" "${inputs[@]}" >"$log" 2>&1; then
    summary+=("$t: FAILED replaying $(failing_input "$log") (log $log)")
    echo "${summary[-1]}"
    status=1
    continue
  fi
  # shellcheck disable=SC2086
  if "$build/fuzz/$t" "$corpus" "${inputs[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 ${FUZZ_ARGS:-} >"$log" 2>&1; then
    result=ok
  else
    result="FAILED on $(failing_input "$log") (log $log)"
    status=1
  fi
  summary+=("$t: $result, $(stats "$log")")
  echo "${summary[-1]}"
done

echo "== summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit $status
