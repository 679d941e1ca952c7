#!/usr/bin/env bash
# Abuse benchmark of the HTTP port (see abuse.mjs), in phases:
#   latency    /health latency from a fresh client while thousands of idle and
#              trickling clients are connected, against the same relay when
#              quiet;
#   memory     the relay's RSS while pulls of a full vault never read their
#              answers and unauthenticated pushes of the largest body arrive
#              at once, against its memory budget;
#   stateless  the RSS of one stateless push reaching a few waiting pulls;
#   bodies     while one address holds the budget with bodies that send a
#              burst and fall silent, another address's /health, pushes and
#              pulls of a 2 MB vault, and how long the silent bodies are held;
#   pulls      many pulls of a full vault's largest answer at once;
#   fanout     one stateless push to many waiting pulls (these two: peak RSS
#              over the idle size, VmHWM, against the budget, the answers by
#              status and how many answers were built);
#   doomed     a pull that comes after thousands of pulls the budget cannot
#              hold: how long it waits;
#   storage    one address registering vaults and filling them as fast as it
#              can while another pulls its 2 MB vault, pushes and asks
#              /health, with the default per-address limits against the same
#              relay with them off;
#   descriptors a relay held to 1,024 open files while 1,100 silent sockets
#              from 5 addresses (each one it closes connected again) are more
#              than it can hold, and another address pulls its 2 MB vault,
#              pushes and asks /health: sized from the limit, and told to take
#              more connections than the limit allows (--max-connections).
#
#   bench/http/abuse.sh [path/to/tarnwick-relay]
#
# PHASES picks phases (default: all, "latency memory stateless bodies pulls
# fanout doomed storage descriptors"; they run in that order). IDLE, TRICKLE,
# PULLERS, PUSHES, PUSH_MIB and BUDGET (bytes, for the memory and answer
# phases), BODY_BUDGET (bytes, for the silent bodies), ANSWER_PULLS,
# FANOUT_PULLS, FANOUT_MIB, DOOMED, FILL_SECONDS and FILL_WORKERS (the storage
# phase), FILES, SILENT and SILENT_ADDRESSES (the descriptors phase) change
# the counts; results stay in $OUT_DIR. Needs Node.js.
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
BODY_BUDGET="${BODY_BUDGET:-1073741824}"
FILL_SECONDS="${FILL_SECONDS:-5}"
FILL_WORKERS="${FILL_WORKERS:-16}"
ANSWER_PULLS="${ANSWER_PULLS:-200}"
FANOUT_PULLS="${FANOUT_PULLS:-100}"
FANOUT_MIB="${FANOUT_MIB:-60}"
DOOMED="${DOOMED:-2000}"
FILES="${FILES:-1024}"
SILENT="${SILENT:-1100}"
SILENT_ADDRESSES="${SILENT_ADDRESSES:-5}"
ALL_PHASES="latency memory stateless bodies pulls fanout doomed storage descriptors"
PHASES="${PHASES:-$ALL_PHASES}"
# A misspelt phase would otherwise run nothing and say nothing.
for p in $PHASES; do
  [[ " $ALL_PHASES " == *" $p "* ]] || { echo "unknown phase '$p' (phases: $ALL_PHASES)" >&2; exit 2; }
done
phase() { [[ " $PHASES " == *" $1 "* ]]; }
need_relay
# Thousands of sockets on each side.
ulimit -n "$(ulimit -Hn)"

# run_phase PHASE[:RUN] RELAY_ARGS... -- CLIENT_ARGS...: when PHASE is
# picked, starts a relay of its own with RELAY_ARGS and runs abuse.mjs PHASE
# against it (its port and pid, then CLIENT_ARGS); the JSON goes to
# $OUT_DIR/NAME.json and the relay's log to $OUT_DIR/NAME/relay.log, NAME
# being PHASE, or PHASE-RUN for one of a phase's several runs.
run_phase() {
  local phase_name="${1%%:*}" name="${1/:/-}" relay_args=()
  shift
  phase "$phase_name" || return 0
  while [[ $1 != -- ]]; do relay_args+=("$1"); shift; done
  shift
  start_relay "$name" "${relay_args[@]}"
  sleep 0.3
  node "$here/abuse.mjs" "$phase_name" --port "$relay_port" --pid "$relay_pid" "$@" | tee "$OUT_DIR/$name.json"
  stop_pid "$relay_pid"
}

run_phase latency -- --idle "$IDLE" --trickle "$TRICKLE"
run_phase memory --memory-budget "$BUDGET" -- --pullers "$PULLERS" --pushes "$PUSHES" --push-mib "$PUSH_MIB"
run_phase stateless --mode stateless -- --pullers 8 --push-mib 20
run_phase bodies --memory-budget "$BODY_BUDGET" -- --budget "$BODY_BUDGET"
run_phase pulls --memory-budget "$BUDGET" -- --log "$OUT_DIR/pulls/relay.log" --pullers "$ANSWER_PULLS"
run_phase fanout --mode stateless --memory-budget "$BUDGET" -- --pullers "$FANOUT_PULLS" --push-mib "$FANOUT_MIB"
run_phase doomed --memory-budget "$BUDGET" -- --log "$OUT_DIR/doomed/relay.log" --pullers "$DOOMED"

if phase storage; then
  for limits in defaults off; do
    if [[ $limits == off ]]; then
      start_relay "storage-$limits" "${UNLIMITED[@]}"
    else
      start_relay "storage-$limits"
    fi
    sleep 0.3
    node "$here/abuse.mjs" storage --port "$relay_port" --seconds "$FILL_SECONDS" --workers "$FILL_WORKERS" \
      | tee "$OUT_DIR/storage-$limits.json"
    stop_pid "$relay_pid"
    du -sm "$OUT_DIR/storage-$limits" | cut -f1 > "$OUT_DIR/storage-$limits.disk_mib"
    rm -f "$OUT_DIR/storage-$limits"/relay.db*
  done
fi

# RELAY_FILES holds only the relay (start_relay) to the small limit.
RELAY_FILES="$FILES" run_phase descriptors:sized -- --silent "$SILENT" --addresses "$SILENT_ADDRESSES"
RELAY_FILES="$FILES" run_phase descriptors:oversized --max-connections 100000 -- \
  --silent "$SILENT" --addresses "$SILENT_ADDRESSES"

# One line per phase run (an OUT_DIR given may hold older results of others).
node -e '
const fs = require("fs")
const dir = process.argv[1], budget = Number(process.argv[2]) / 1048576, phases = process.argv[3].split(/\s+/), files = process.argv[4]
const load = (name, phase = name) => (phases.includes(phase) ? require(`${dir}/${name}.json`) : null)
const l = load("latency")
if (l) console.log(`/health with ${l.idle} idle + ${l.trickle} trickling clients: median ${l.loaded.median.toFixed(2)} ms, max ${l.loaded.max.toFixed(2)} ms; quiet relay: median ${l.quiet.median.toFixed(2)} ms, max ${l.quiet.max.toFixed(2)} ms (ratio of medians ${(l.loaded.median / l.quiet.median).toFixed(2)})`)
const m = load("memory")
if (m) console.log(`RSS with ${m.pullers} non-reading pulls + ${m.pushes} unauthenticated ${m.push_mib.toFixed(0)} MiB pushes: peak ${m.peak_mib.toFixed(0)} MiB (idle with the vault: ${m.baseline_mib.toFixed(0)} MiB), budget ${budget.toFixed(0)} MiB, peak over budget + baseline: ${(m.peak_mib - budget - m.baseline_mib).toFixed(0)} MiB; push answers ${JSON.stringify(m.push_answers)}`)
const s = load("stateless")
if (s) console.log(`stateless: one ${s.push_mib} MiB push to ${s.pullers} waiting pulls: peak RSS ${s.peak_mib.toFixed(0)} MiB, of which the ${s.pullers} answers themselves are ${(s.pullers * s.answer_mib).toFixed(0)} MiB (baseline ${s.baseline_mib.toFixed(0)} MiB)`)
const b = load("bodies")
if (b) console.log(`silent bodies: ${b.large} of 41 MiB + ${b.small} of 600 KiB from one address against a ${b.budget_mib.toFixed(0)} MiB budget, sent in ${b.fill_s.toFixed(1)} s; another address meanwhile: /health ${JSON.stringify(b.statuses.health)} (median ${b.health_ms.median.toFixed(1)} ms, max ${b.health_ms.max.toFixed(1)} ms), push ${JSON.stringify(b.statuses.push)} (median ${b.push_ms.median.toFixed(1)} ms, max ${b.push_ms.max.toFixed(1)} ms), 2 MB pull ${JSON.stringify(b.statuses.pull)} (median ${b.pull_ms.median.toFixed(1)} ms, max ${b.pull_ms.max.toFixed(1)} ms); silent bodies answered ${JSON.stringify(b.attack_answers)}, the last 408 ${b.silent_held_max_s.toFixed(1)} s after its last byte; peak RSS ${b.peak_mib.toFixed(0)} MiB (baseline ${b.baseline_mib.toFixed(0)} MiB)`)
const p = load("pulls")
if (p) console.log(`${p.pullers} pulls of a ${p.answer_mib.toFixed(0)} MiB answer at once: peak RSS ${p.peak_over_idle_mib.toFixed(0)} MiB over the idle ${p.idle_mib.toFixed(0)} MiB (budget ${budget.toFixed(0)} MiB, ratio ${(p.peak_over_idle_mib / budget).toFixed(2)}); answers ${JSON.stringify(p.answers)}, ${p.built} built`)
const f = load("fanout")
if (f) console.log(`stateless: one ${f.push_mib} MiB push to ${f.pullers} waiting pulls (${f.answer_mib.toFixed(0)} MiB answers): peak RSS ${f.peak_over_idle_mib.toFixed(0)} MiB over the idle ${f.idle_mib.toFixed(0)} MiB (budget ${budget.toFixed(0)} MiB, ratio ${(f.peak_over_idle_mib / budget).toFixed(2)}); push ${f.push_status}, answers ${JSON.stringify(f.answers)}`)
const d = load("doomed")
if (d) console.log(`a pull after ${d.pullers} others of the same answer: answered ${d.legit_status} after ${d.legit_first_byte_ms?.toFixed(0)} ms; the ${d.pullers}: ${JSON.stringify(d.answers)}, ${d.built} answers built; peak RSS ${d.peak_over_idle_mib.toFixed(0)} MiB over idle`)
for (const limits of ["defaults", "off"]) {
  const g = load(`storage-${limits}`, "storage")
  if (!g) continue
  const disk = fs.readFileSync(`${dir}/storage-${limits}.disk_mib`, "latin1").trim()
  const t = (k) => `${k} ${g.loaded.ms[k].median.toFixed(1)}/${g.loaded.ms[k].max.toFixed(1)} ms (quiet ${g.quiet.ms[k].median.toFixed(1)}/${g.quiet.ms[k].max.toFixed(1)})`
  console.log(`one address filling the store for ${g.seconds} s with ${g.workers} connections, limits ${limits}: it stored ${g.attacker_stored_mib.toFixed(0)} MiB (database ${disk} MiB on disk), answers ${JSON.stringify(g.attacker_answers)}; meanwhile another address, median/max: ${t("pull")}, ${t("push")}, ${t("health")}, answers ${JSON.stringify(g.loaded.statuses)}`)
}
for (const table of ["sized", "oversized"]) {
  const d = load(`descriptors-${table}`, "descriptors")
  if (!d) continue
  // The connection limits the relay chose, from its start-up log.
  const limits = /limits: [0-9]* HTTP connections.*/.exec(fs.readFileSync(`${dir}/descriptors-${table}/relay.log`, "latin1"))?.[0]
  const t = (k) => `${k} ${d.loaded.ms[k].median.toFixed(1)}/${d.loaded.ms[k].p90.toFixed(1)}/${d.loaded.ms[k].max.toFixed(1)} ms (quiet ${d.quiet.ms[k].median.toFixed(1)}/${d.quiet.ms[k].p90.toFixed(1)}/${d.quiet.ms[k].max.toFixed(1)})`
  console.log(`${d.silent} silent sockets from ${d.addresses} addresses at ${files} open files, table ${table} (${limits}): ${d.connected_before_rounds} connected, ${d.closed_by_relay} closed by the relay and connected again; a fresh address, p50/p90/max: ${t("pull")}, ${t("push")}, ${t("health")}, answers ${JSON.stringify(d.loaded.statuses)}`)
}
' "$OUT_DIR" "$BUDGET" "$PHASES" "$FILES"
echo "(raw results in $OUT_DIR)"
