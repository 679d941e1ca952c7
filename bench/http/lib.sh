# Shared by the speed benchmark's row scripts (sourced): where things are,
# starting and stopping one relay, the anchors' binaries, and the summary of
# rounds. Expects `set -euo pipefail` from the caller.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
binary="$(realpath -m "${RELAY:-$root/build/tarnwick-relay}")"
ROUNDS="${ROUNDS:-3}"
OUT_DIR="${OUT_DIR:-$(mktemp -d -t tarnwick-speed-XXXXXX)}"
# The anchors are not part of the project: their sources sit beside it on the
# benchmark machines (PERF_DIR), built once into PERF_BUILD by their build.sh.
PERF_DIR="$(realpath -m "${PERF_DIR:-$root/../shared/perf}")"
PERF_BUILD="${PERF_BUILD:-${TMPDIR:-/tmp}/relay-perf-anchors/build}"
BENCH_BUILD="${BENCH_BUILD:-$root/build-bench}"
mkdir -p "$OUT_DIR"
[[ -x "$binary" ]] || { echo "no relay binary at $binary (build the tarnwick-relay target first)" >&2; exit 1; }

# An anchor binary, building the anchors once when they are missing.
anchor() {
  local name="$1"
  if [[ ! -x "$PERF_BUILD/$name" ]]; then
    [[ -x "$PERF_DIR/build.sh" ]] || { echo "anchors not found in $PERF_DIR (set PERF_DIR)" >&2; exit 1; }
    PERF_BUILD="$PERF_BUILD" "$PERF_DIR/build.sh" >&2
  fi
  echo "$PERF_BUILD/$name"
}

# The project's load client (bench/http/sync_load.cc), built on first use.
sync_load() {
  if [[ ! -x "$BENCH_BUILD/bench/sync_load" ]]; then
    cmake -S "$root" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >&2
    cmake --build "$BENCH_BUILD" --target sync_load -j"$(nproc)" >&2
  fi
  "$BENCH_BUILD/bench/sync_load" "$@"
}

relay_pid=""
stop_relay() {
  if [[ -n "$relay_pid" ]] && kill -0 "$relay_pid" 2>/dev/null; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  relay_pid=""
}
trap stop_relay EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# start_relay NAME [ARGS...]: a fresh relay in $OUT_DIR/NAME; sets port and relay_pid.
start_relay() {
  local name="$1"; shift
  port="$(free_port)"
  rm -rf "${OUT_DIR:?}/$name"
  mkdir -p "$OUT_DIR/$name"
  (cd "$OUT_DIR/$name" && exec env NO_COLOR=1 "$binary" --listen "127.0.0.1:$port" --p2p-port 0 "$@" \
    > "$OUT_DIR/$name/relay.log" 2>&1) &
  relay_pid=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$OUT_DIR/$name/relay.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "relay did not start" >&2
  cat "$OUT_DIR/$name/relay.log" >&2
  exit 1
}

# A field of a one-line JSON object.
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# summarize TITLE FILE: FILE holds lines "metric value" over the rounds;
# prints the median and min–max of each metric, in first-seen order.
summarize() {
  python3 - "$1" "$2" <<'PY'
import statistics, sys
title, path = sys.argv[1], sys.argv[2]
values = {}
for line in open(path):
    name, value = line.split()
    values.setdefault(name, []).append(float(value))
print(f"## {title}")
print("| metric | median | min–max | rounds |")
print("|---|---|---|---|")
for name, vs in values.items():
    print(f"| {name} | {statistics.median(vs):.3f} | {min(vs):.3f}–{max(vs):.3f} | {len(vs)} |")
PY
}
