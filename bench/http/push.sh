#!/usr/bin/env bash
# Rows "push": the relay storing pushes, against raw SQLite committing one
# transaction per 100 rows of the same table (the anchor, rows/s), in one run.
# The relay runs on CPUs of its own (taskset), a fresh one for each
# measurement, the anchor on two, the load generator on two others: each
# time the quietest of the CPUs this run may use.
#   push100             one client pushing 100 ops × 1 KiB at a time, relay on
#                       2 CPUs: ops/s (target ≥ 0.6)
#   push1x64_cpusN      64 clients, each on a vault of its own, pushing 1 op
#                       at a time, relay on N CPUs for each N in PUSH_CPUS:
#                       pushes/s (target on 2 CPUs ≥ 0.35)
#   push1x64_cpusN_vs_cpus2  the same on N CPUs against 2 (target on 8 ≥ 1.5)
#   push1x64_vs_1x1     64 clients against one, on 2 CPUs
# With BASELINE_RELAY (an older binary) the 64-client p99 latency is also
# taken on it (2 CPUs), in the same round, as the anchor of that metric.
#
# The machine may be shared: a measurement during which other processes used
# more than DISTURBED_SHARE of the relay's (or the anchor's) CPUs is taken
# again, twice at most, and the row counts the rounds that stayed disturbed.
#
#   SECONDS_PER_RUN=5  PUSH_CPUS="2 4 8"  CLIENT=build/bench/sync_load  (and common.sh's variables)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-5}"
read -r -a push_cpus <<<"${PUSH_CPUS:-2 4 8}"
CLIENT="$(need_client sync_load)"
need_relay
need_anchors sqlite_bench

big=(--max-buffer 1000000000000)
((${#allowed_cpus[@]} >= 4)) || { echo "push rows need 4 CPUs at least (have ${#allowed_cpus[@]})" >&2; exit 1; }
# Measurements still disturbed after their last try, one line each (the
# functions below run in subshells).
disturbed_log="$OUT_DIR/push-disturbed.txt"
: > "$disturbed_log"

# The anchor: rows/s of 100-row transactions, taken again while disturbed.
anchor() {
  local try b0 b1 t0 t1 line cpu share anchor_cpus
  for try in 1 2 3; do
    anchor_cpus="$(quiet_cpus 2)"
    echo "  anchor on CPUs $anchor_cpus" >&2
    rm -f "$OUT_DIR"/anchor.db*
    b0="$(busy_ticks "$anchor_cpus")"; t0=$EPOCHREALTIME
    { TIMEFORMAT='%U %S'; time line="$(taskset -c "$anchor_cpus" "$PERF_BUILD/sqlite_bench" --db "$OUT_DIR/anchor.db" \
      --mode batch100 --seconds "$SECONDS_PER_RUN" --payload-bytes 1024)"; } 2> "$OUT_DIR/anchor.time"
    b1="$(busy_ticks "$anchor_cpus")"; t1=$EPOCHREALTIME
    rm -f "$OUT_DIR"/anchor.db*
    cpu="$(python3 -c 'import os,sys; u,s=open(sys.argv[1]).read().split(); print(round((float(u)+float(s))*os.sysconf("SC_CLK_TCK")))' "$OUT_DIR/anchor.time")"
    share="$(foreign_share "$anchor_cpus" "$b0" "$b1" 0 "$cpu" "$(elapsed "$t0" "$t1")")"
    python3 -c "import sys; sys.exit(0 if $share <= $DISTURBED_SHARE else 1)" && break
    echo "  anchor disturbed (others used $share of its CPUs), try $try" >&2
    [[ $try != 3 ]] || echo "anchor $share" >> "$disturbed_log"
  done
  echo "$line"
}

# measure TAG COUNT LOAD_ARGS...: a fresh relay on COUNT CPUs under one
# sync_load run on two others; prints the client's JSON line.
measure() {
  local tag="$1" count="$2"; shift 2
  local cpus load_cpus try b0 o0 b1 o1 t0 t1 line share
  for try in 1 2 3; do
    cpus="$(quiet_cpus "$count")"
    load_cpus="$(quiet_cpus 2 "$cpus")"
    echo "  $tag: relay on CPUs $cpus, load on $load_cpus" >&2
    RELAY_CPUS="$cpus" start_relay "$tag-t$try" "${big[@]}" "${UNLIMITED[@]}"
    b0="$(busy_ticks "$cpus")"; o0="$(own_ticks "$relay_pid")"; t0=$EPOCHREALTIME
    line="$(taskset -c "$load_cpus" "$CLIENT" push --port "$relay_port" --pid "$relay_pid" --payload 1024 \
      --seconds "$SECONDS_PER_RUN" "$@")"
    b1="$(busy_ticks "$cpus")"; o1="$(own_ticks "$relay_pid")"; t1=$EPOCHREALTIME
    stop_pid "$relay_pid"
    rm -f "$OUT_DIR/$tag-t$try"/relay.db*
    share="$(foreign_share "$cpus" "$b0" "$b1" "$o0" "$o1" "$(elapsed "$t0" "$t1")")"
    python3 -c "import sys; sys.exit(0 if $share <= $DISTURBED_SHARE else 1)" && break
    echo "  $tag disturbed (others used $share of the relay's CPUs), try $try" >&2
    [[ $try != 3 ]] || echo "$tag $share" >> "$disturbed_log"
  done
  echo "$line"
}

results="$OUT_DIR/push.txt"
: > "$results"
for r in $(seq 1 "$ROUNDS"); do
  anchor_line="$(anchor)"
  anchor_rows="$(sed -E 's/.*rows_per_s=([0-9.]+).*/\1/' <<<"$anchor_line")"
  echo "round $r: anchor: $anchor_line" >&2

  one="$(measure "push100-r$r" 2 --conns 1 --ops 100)"
  single="$(measure "push1-r$r" 2 --conns 1 --ops 1)"
  printf '  100 ops, 1 client, 2 CPUs: %s\n  1 op, 1 client, 2 CPUs: %s\n' "$one" "$single" >&2
  record "$results" push100_ops/s "$(field "$one" records_per_s)" "$anchor_rows"
  record "$results" push100_cpu_ms "$(field "$one" relay_cpu_ms_per_request)" \
    "$(python3 -c "print(100000 / $anchor_rows)")"

  declare -A many=()
  for n in "${push_cpus[@]}"; do
    if ((${#allowed_cpus[@]} < n + 2)); then
      echo "  1 op, 64 clients, $n CPUs: skipped (${#allowed_cpus[@]} CPUs here, $((n + 2)) needed)" >&2
      continue
    fi
    many[$n]="$(measure "push1x64-cpus$n-r$r" "$n" --conns 64 --ops 1)"
    echo "  1 op, 64 clients, $n CPUs: ${many[$n]}" >&2
    record "$results" "push1x64_cpus${n}_pushes/s" "$(field "${many[$n]}" requests_per_s)" "$anchor_rows"
    record "$results" "push1x64_cpus${n}_cpu_ms" "$(field "${many[$n]}" relay_cpu_ms_per_request)" \
      "$(python3 -c "print(1000 / $anchor_rows)")"
  done
  if [[ -n "${many[2]:-}" ]]; then
    record "$results" push1x64_vs_1x1_pushes/s "$(field "${many[2]}" requests_per_s)" \
      "$(field "$single" requests_per_s)"
    for n in "${push_cpus[@]}"; do
      [[ $n != 2 && -n "${many[$n]:-}" ]] || continue
      record "$results" "push1x64_cpus${n}_vs_cpus2_pushes/s" "$(field "${many[$n]}" requests_per_s)" \
        "$(field "${many[2]}" requests_per_s)"
    done
  fi
  if [[ -n "${BASELINE_RELAY:-}" && -n "${many[2]:-}" ]]; then
    baseline="$(RELAY="$(realpath -m "$BASELINE_RELAY")" measure "baseline-r$r" 2 --conns 64 --ops 1)"
    echo "  baseline, 1 op, 64 clients, 2 CPUs: $baseline" >&2
    record "$results" push1x64_p99_ms_vs_baseline "$(field "${many[2]}" p99_ms)" "$(field "$baseline" p99_ms)"
  fi
  unset many
done
summarize "push: relay vs raw SQLite with one transaction per 100 rows (anchor = rows/s, its CPU per row for the cpu_ms rows; targets: push100 ≥ 0.6, push1x64_cpus2 ≥ 0.35, cpus8_vs_cpus2 ≥ 1.5)" "$results"
echo
echo "The relay, the anchor and the load generator each on the quietest CPUs of those this run may use"
echo "(${allowed_cpus[*]}) as the measurement starts. Measurements during which other processes used more than"
echo "$DISTURBED_SHARE of the pinned CPUs were taken again; still disturbed after three tries: $(wc -l < "$disturbed_log")."
