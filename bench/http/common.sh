# Shared by the row scripts of bench/http/run.sh (sourced, not run).
#
# Each row script measures the relay and its anchor side by side in one run,
# ROUNDS rounds (default 3), and prints its figures as medians with min..max
# over the rounds, the relay's figure over the anchor's as a ratio (each
# round's two figures taken in that same round). Environment:
#   ROUNDS    rounds per row (3)
#   RELAY     the relay binary (build/tarnwick-relay)
#   PERF_DIR  the anchors' folder (../shared/perf beside the repository)
#   PERF_BUILD where its build.sh puts the anchors (${TMPDIR:-/tmp}/relay-perf-anchors/build)
#   OUT_DIR   where raw outputs go (a fresh temporary folder)
#   DISTURBED_SHARE  how much of a row's pinned CPUs other processes may
#             have used before the row is measured again (0.15)

bench_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_root="$(cd "$bench_here/../.." && pwd)"
ROUNDS="${ROUNDS:-3}"
RELAY="$(realpath -m "${RELAY:-$bench_root/build/tarnwick-relay}")"
PERF_DIR="$(realpath -m "${PERF_DIR:-$bench_root/../shared/perf}")"
PERF_BUILD="${PERF_BUILD:-${TMPDIR:-/tmp}/relay-perf-anchors/build}"
export PERF_BUILD
OUT_DIR="${OUT_DIR:-$(mktemp -d -t tarnwick-http-speed-XXXXXX)}"
mkdir -p "$OUT_DIR"

bench_pids=()
bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bench_pids=()
  if [[ -n "${redis_dir:-}" ]]; then
    "$bench_root/scripts/test-redis.sh" stop "$redis_dir" >/dev/null 2>&1 || true
  fi
}
trap bench_cleanup EXIT

# start_redis: a throw-away Redis for the run (scripts/test-redis.sh, its
# default limits), stopped on exit; sets redis_dir, redis_uri and redis_pid.
start_redis() {
  redis_dir="$OUT_DIR/redis"
  "$bench_root/scripts/test-redis.sh" start "$redis_dir" >/dev/null
  redis_uri="$(cat "$redis_dir/uri")"
  redis_pid="$(cat "$(cat "$redis_dir/server")/redis.pid")"
}

# The per-address budgets off: a row's whole load comes from one loopback
# address, and measures speed, not the budgets (abuse.sh measures those).
UNLIMITED=(--registrations-per-ip off --push-bytes-per-ip off --pair-sessions-per-ip off)

need_relay() {
  [[ -x "$RELAY" ]] || { echo "no relay binary at $RELAY (build it: cmake --build build --target tarnwick-relay)" >&2; exit 1; }
}

# Makes sure the named anchor binaries exist, building them with the anchors'
# own build.sh when they do not; says clearly when that is impossible.
need_anchors() {
  local missing=() b
  for b in "$@"; do [[ -x "$PERF_BUILD/$b" ]] || missing+=("$b"); done
  ((${#missing[@]} == 0)) && return 0
  if [[ ! -x "$PERF_DIR/build.sh" ]]; then
    echo "anchors missing: no $PERF_DIR/build.sh (set PERF_DIR to the anchors' folder)" >&2
    exit 1
  fi
  echo "building the anchors with $PERF_DIR/build.sh (into $PERF_BUILD)" >&2
  # build.sh builds every anchor; only the ones named here are needed.
  "$PERF_DIR/build.sh" > "$OUT_DIR/anchors-build.log" 2>&1 || true
  for b in "${missing[@]}"; do
    [[ -x "$PERF_BUILD/$b" ]] || { echo "anchor $b missing after build.sh (see $OUT_DIR/anchors-build.log)" >&2; exit 1; }
  done
}

# need_client NAME: the path of a load client of bench/ (CLIENT overrides),
# which builds only with -DTARNWICK_BENCH=ON; stops when it is missing.
need_client() {
  local client
  client="$(realpath -m "${CLIENT:-$bench_root/build/bench/$1}")"
  [[ -x "$client" ]] || {
    echo "no load client at $client: configure with -DTARNWICK_BENCH=ON and build the target $1" >&2
    exit 1
  }
  echo "$client"
}

# gbench_ms BENCH FILTER [ARGS...]: the median time of one Google Benchmark
# case (3 repetitions), in milliseconds.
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

# field JSON KEY: one field of a one-line JSON object.
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# wait_for_listening LOG: true once LOG says "listening on" (within 10 s).
wait_for_listening() {
  local _
  for _ in $(seq 100); do
    grep -q "listening on" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# start_relay NAME ARGS...: starts the relay on a free port in its own folder
# under OUT_DIR, on the CPUs RELAY_CPUS lists when set (taskset's list);
# sets relay_pid and relay_port. RELAY_FILES, when set, is the relay's
# open-file limit (soft and hard, so that it cannot raise it).
start_relay() {
  local name="$1"; shift
  local pin=()
  [[ -n "${RELAY_CPUS:-}" ]] && pin=(taskset -c "$RELAY_CPUS")
  relay_port="$(free_port)"
  mkdir -p "$OUT_DIR/$name"
  (cd "$OUT_DIR/$name" && { [[ -z "${RELAY_FILES:-}" ]] || ulimit -n "$RELAY_FILES"; } &&
    exec "${pin[@]}" env NO_COLOR=1 "$RELAY" --listen "127.0.0.1:$relay_port" --p2p-port 0 "$@" \
    > "$OUT_DIR/$name/relay.log" 2>&1) &
  relay_pid=$!
  bench_pids+=("$relay_pid")
  wait_for_listening "$OUT_DIR/$name/relay.log" && return 0
  echo "relay did not start:" >&2
  cat "$OUT_DIR/$name/relay.log" >&2
  exit 1
}

# start_anchor NAME ARGS...: beast_server on a free port; sets anchor_pid and anchor_port.
start_anchor() {
  local name="$1"; shift
  anchor_port="$(free_port)"
  "$PERF_BUILD/beast_server" --port "$anchor_port" "$@" > "$OUT_DIR/$name.log" 2>&1 &
  anchor_pid=$!
  bench_pids+=("$anchor_pid")
  wait_for_listening "$OUT_DIR/$name.log" && return 0
  echo "anchor $name did not start" >&2
  exit 1
}

# The CPUs this script may use (its affinity mask, as nproc counts them), in
# order; rows pin the relay, its anchor and the load generator to CPUs of
# their own among them (quiet_cpus).
read -r -a allowed_cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"

# quiet_cpus COUNT [EXCLUDED]: the COUNT allowed CPUs (none of EXCLUDED, a
# taskset list) that were the least busy over the last half second, as a
# taskset list; nothing when there are not that many. On a shared machine
# the other processes' load moves about: each measurement takes the CPUs
# that are quietest as it starts.
quiet_cpus() {
  python3 - "$1" "${2:-}" "${allowed_cpus[*]}" <<'PY'
import sys, time
count = int(sys.argv[1])
excluded = {int(c) for c in sys.argv[2].split(",") if c}
allowed = [int(c) for c in sys.argv[3].split()]
def busy():
    out = {}
    for line in open("/proc/stat"):
        f = line.split()
        if f[0].startswith("cpu") and f[0] != "cpu":
            out[int(f[0][3:])] = sum(int(x) for x in f[1:4]) + sum(int(x) for x in f[6:8])
    return out
before = busy()
time.sleep(0.5)
after = busy()
quiet = sorted((after[c] - before[c], c) for c in allowed if c not in excluded)[:count]
if len(quiet) == count:
    print(",".join(str(c) for c in sorted(c for _, c in quiet)))
PY
}

# Other engineers' work shares this machine: a measurement is disturbed when
# other processes ran on the CPUs it had pinned its servers to.
# busy_ticks CPUS: user+nice+system ticks of those CPUs so far (/proc/stat).
busy_ticks() {
  python3 - "$1" <<'PY'
import sys
cpus = {f"cpu{c}" for c in sys.argv[1].split(",")}
print(sum(int(f[1]) + int(f[2]) + int(f[3]) for f in (l.split() for l in open("/proc/stat")) if f[0] in cpus))
PY
}
# own_ticks PID...: utime+stime ticks of the processes (a process with
# children it forks, PostgreSQL: name it with its children).
own_ticks() {
  python3 - "$@" <<'PY'
import sys
total = 0
for pid in sys.argv[1:]:
    try:
        s = open(f"/proc/{pid}/stat").read()
    except OSError:
        continue
    f = s[s.rfind(")") + 2:].split()
    total += int(f[11]) + int(f[12])
print(total)
PY
}
# foreign_share CPUS BUSY_BEFORE BUSY_AFTER OWN_BEFORE OWN_AFTER SECONDS:
# the part of those CPUs' time others used meanwhile (0..1).
foreign_share() {
  python3 -c 'import os,sys; c,b0,b1,o0,o1,s=sys.argv[1:]; n=len(c.split(",")); t=os.sysconf("SC_CLK_TCK")
print(f"{max(0,(int(b1)-int(b0))-(int(o1)-int(o0)))/(n*float(s)*t):.3f}")' "$@"
}
DISTURBED_SHARE="${DISTURBED_SHARE:-0.15}"  # above it a measurement is taken again (twice at most)
# elapsed T0 T1: seconds between two $EPOCHREALTIME readings.
elapsed() { python3 -c 'import sys; print(float(sys.argv[2]) - float(sys.argv[1]))' "$1" "$2"; }

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# record FILE METRIC RELAY_VALUE ANCHOR_VALUE: one round's pair of figures.
record() { echo "$2 $3 $4" >> "$1"; }

# summarize TITLE FILE [MEASURED ANCHOR]: medians and min..max per metric,
# and the ratios relay/anchor (per round, then their median and range);
# MEASURED and ANCHOR name the two columns (default "relay" and "anchor").
summarize() {
  python3 - "$1" "$2" "${3:-relay}" "${4:-anchor}" <<'PY'
import statistics, sys
title, path, measured_name, anchor_name = sys.argv[1:5]
rows = {}
for line in open(path):
    metric, relay, anchor = line.split()
    rows.setdefault(metric, []).append((float(relay), float(anchor)))
def fmt(xs, digits):
    return f"{statistics.median(xs):,.{digits}f} ({min(xs):,.{digits}f}..{max(xs):,.{digits}f})"
print(f"\n## {title}")
print(f"| metric | rounds | {measured_name}: median (min..max) | {anchor_name}: median (min..max) | "
      f"{measured_name}/{anchor_name}: median (min..max) |")
print("|---|---|---|---|---|")
for metric, pairs in rows.items():
    relay = [r for r, _ in pairs]
    anchor = [a for _, a in pairs]
    ratio = [r / a for r, a in pairs if a]
    digits = 0 if statistics.median(relay + anchor) >= 100 else 2
    print(f"| {metric} | {len(pairs)} | {fmt(relay, digits)} | {fmt(anchor, digits)} | {fmt(ratio, 2) if ratio else '—'} |")
PY
}
