#!/usr/bin/env bash
# Abuse benchmark of the HTTP port (see abuse.mjs): /health latency from a
# fresh client while thousands of idle and trickling clients are connected,
# against the same relay when quiet; the relay's RSS while pulls of a full
# vault never read their answers and unauthenticated pushes of the largest
# body arrive at once, against its memory budget; and answers against the
# budget: many pulls of a full vault at once, one stateless push to many
# waiting pulls (peak RSS over the idle size, VmHWM), and a pull that comes
# after thousands of pulls the budget cannot hold (how long it waits).
#
#   bench/http/abuse.sh [path/to/tarnwick-relay]
#
# IDLE, TRICKLE, PULLERS, PUSHES, PUSH_MIB and BUDGET (bytes, for the memory
# and answer phases), ANSWER_PULLS, FANOUT_PULLS, FANOUT_MIB and DOOMED
# change the counts; PHASES picks phases (default: "latency memory stateless
# pulls fanout doomed"); results stay in $OUT_DIR. Needs Node.js.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
RELAY="${1:-${RELAY:-}}"
source "$here/common.sh"
IDLE="${IDLE:-5000}"
TRICKLE="${TRICKLE:-1000}"
PULLERS="${PULLERS:-20}"
PUSHES="${PUSHES:-8}"
PUSH_MIB="${PUSH_MIB:-80}"
BUDGET="${BUDGET:-1073741824}"
ANSWER_PULLS="${ANSWER_PULLS:-200}"
FANOUT_PULLS="${FANOUT_PULLS:-100}"
FANOUT_MIB="${FANOUT_MIB:-60}"
DOOMED="${DOOMED:-2000}"
PHASES="${PHASES:-latency memory stateless pulls fanout doomed}"
phase() { [[ " $PHASES " == *" $1 "* ]]; }
need_relay
# Thousands of sockets on each side.
ulimit -n "$(ulimit -Hn)"

if phase latency; then
  start_relay latency
  sleep 0.3
  node "$here/abuse.mjs" latency --port "$relay_port" --idle "$IDLE" --trickle "$TRICKLE" | tee "$OUT_DIR/latency.json"
  stop_pid "$relay_pid"
fi

if phase memory; then
  start_relay memory --memory-budget "$BUDGET"
  sleep 0.3
  node "$here/abuse.mjs" memory --port "$relay_port" --pid "$relay_pid" --pullers "$PULLERS" --pushes "$PUSHES" \
    --push-mib "$PUSH_MIB" | tee "$OUT_DIR/memory.json"
  stop_pid "$relay_pid"
fi

if phase stateless; then
  start_relay stateless --mode stateless
  sleep 0.3
  node "$here/abuse.mjs" stateless --port "$relay_port" --pid "$relay_pid" --pullers 8 --push-mib 20 | tee "$OUT_DIR/stateless.json"
  stop_pid "$relay_pid"
fi

if phase pulls; then
  start_relay pulls --memory-budget "$BUDGET"
  node "$here/abuse.mjs" pulls --port "$relay_port" --pid "$relay_pid" --log "$OUT_DIR/pulls/relay.log" \
    --pullers "$ANSWER_PULLS" | tee "$OUT_DIR/pulls.json"
  stop_pid "$relay_pid"
fi

if phase fanout; then
  start_relay fanout --mode stateless --memory-budget "$BUDGET"
  node "$here/abuse.mjs" fanout --port "$relay_port" --pid "$relay_pid" --pullers "$FANOUT_PULLS" \
    --push-mib "$FANOUT_MIB" | tee "$OUT_DIR/fanout.json"
  stop_pid "$relay_pid"
fi

if phase doomed; then
  start_relay doomed --memory-budget "$BUDGET"
  node "$here/abuse.mjs" doomed --port "$relay_port" --pid "$relay_pid" --log "$OUT_DIR/doomed/relay.log" \
    --pullers "$DOOMED" | tee "$OUT_DIR/doomed.json"
  stop_pid "$relay_pid"
fi

node -e '
const fs = require("fs")
const load = (i) => (fs.existsSync(process.argv[i]) ? require(process.argv[i]) : null)
const l = load(1), m = load(2), budget = Number(process.argv[3]) / 1048576
if (l) console.log(`/health with ${l.idle} idle + ${l.trickle} trickling clients: median ${l.loaded.median.toFixed(2)} ms, max ${l.loaded.max.toFixed(2)} ms; quiet relay: median ${l.quiet.median.toFixed(2)} ms, max ${l.quiet.max.toFixed(2)} ms (ratio of medians ${(l.loaded.median / l.quiet.median).toFixed(2)})`)
if (m) console.log(`RSS with ${m.pullers} non-reading pulls + ${m.pushes} unauthenticated ${m.push_mib.toFixed(0)} MiB pushes: peak ${m.peak_mib.toFixed(0)} MiB (idle with the vault: ${m.baseline_mib.toFixed(0)} MiB), budget ${budget.toFixed(0)} MiB, peak over budget + baseline: ${(m.peak_mib - budget - m.baseline_mib).toFixed(0)} MiB; push answers ${JSON.stringify(m.push_answers)}`)
const s = load(4)
if (s) console.log(`stateless: one ${s.push_mib} MiB push to ${s.pullers} waiting pulls: peak RSS ${s.peak_mib.toFixed(0)} MiB, of which the ${s.pullers} answers themselves are ${(s.pullers * s.answer_mib).toFixed(0)} MiB (baseline ${s.baseline_mib.toFixed(0)} MiB)`)
const p = load(5), f = load(6), d = load(7)
if (p) console.log(`${p.pullers} pulls of a ${p.answer_mib.toFixed(0)} MiB answer at once: peak RSS ${p.peak_over_idle_mib.toFixed(0)} MiB over the idle ${p.idle_mib.toFixed(0)} MiB (budget ${budget.toFixed(0)} MiB, ratio ${(p.peak_over_idle_mib / budget).toFixed(2)}); answers ${JSON.stringify(p.answers)}, ${p.built} built`)
if (f) console.log(`stateless: one ${f.push_mib} MiB push to ${f.pullers} waiting pulls (${f.answer_mib.toFixed(0)} MiB answers): peak RSS ${f.peak_over_idle_mib.toFixed(0)} MiB over the idle ${f.idle_mib.toFixed(0)} MiB (budget ${budget.toFixed(0)} MiB, ratio ${(f.peak_over_idle_mib / budget).toFixed(2)}); push ${f.push_status}, answers ${JSON.stringify(f.answers)}`)
if (d) console.log(`a pull after ${d.pullers} others of the same answer: answered ${d.legit_status} after ${d.legit_first_byte_ms?.toFixed(0)} ms; the ${d.pullers}: ${JSON.stringify(d.answers)}, ${d.built} answers built; peak RSS ${d.peak_over_idle_mib.toFixed(0)} MiB over idle`)
' "$OUT_DIR/latency.json" "$OUT_DIR/memory.json" "$BUDGET" "$OUT_DIR/stateless.json" "$OUT_DIR/pulls.json" \
  "$OUT_DIR/fanout.json" "$OUT_DIR/doomed.json"
echo "(raw results in $OUT_DIR)"
