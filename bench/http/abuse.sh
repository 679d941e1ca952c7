#!/usr/bin/env bash
# Abuse benchmark of the HTTP port (see abuse.mjs): /health latency from a
# fresh client while thousands of idle and trickling clients are connected,
# against the same relay when quiet; and the relay's RSS while pulls of a
# full vault never read their answers and unauthenticated pushes of the
# largest body arrive at once, against its memory budget; while one
# address holds the budget with bodies that send a burst and fall silent,
# another address's /health, pushes and pulls of a 2 MB vault, and how long
# the silent bodies are held; and one address registering vaults and filling
# them as fast as it can while another pulls its 2 MB vault, pushes and asks
# /health, with the default per-address limits against the same relay with
# them off.
#
#   bench/http/abuse.sh [path/to/tarnwick-relay]
#
# IDLE, TRICKLE, PULLERS, PUSHES, PUSH_MIB and BUDGET (bytes, for the memory
# phase), BODY_BUDGET (bytes, for the silent bodies), FILL_SECONDS and
# FILL_WORKERS (the storage phase) change the counts; results stay in
# $OUT_DIR. Needs Node.js.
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
need_relay
# Thousands of sockets on each side.
ulimit -n "$(ulimit -Hn)"

start_relay latency
sleep 0.3
node "$here/abuse.mjs" latency --port "$relay_port" --idle "$IDLE" --trickle "$TRICKLE" | tee "$OUT_DIR/latency.json"
stop_pid "$relay_pid"

start_relay memory --memory-budget "$BUDGET"
sleep 0.3
node "$here/abuse.mjs" memory --port "$relay_port" --pid "$relay_pid" --pullers "$PULLERS" --pushes "$PUSHES" \
  --push-mib "$PUSH_MIB" | tee "$OUT_DIR/memory.json"
stop_pid "$relay_pid"

start_relay stateless --mode stateless
sleep 0.3
node "$here/abuse.mjs" stateless --port "$relay_port" --pid "$relay_pid" --pullers 8 --push-mib 20 | tee "$OUT_DIR/stateless.json"
stop_pid "$relay_pid"

start_relay bodies --memory-budget "$BODY_BUDGET"
sleep 0.3
node "$here/abuse.mjs" bodies --port "$relay_port" --pid "$relay_pid" --budget "$BODY_BUDGET" | tee "$OUT_DIR/bodies.json"
stop_pid "$relay_pid"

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

node -e '
const l = require(process.argv[1]), m = require(process.argv[2]), budget = Number(process.argv[3]) / 1048576
console.log(`/health with ${l.idle} idle + ${l.trickle} trickling clients: median ${l.loaded.median.toFixed(2)} ms, max ${l.loaded.max.toFixed(2)} ms; quiet relay: median ${l.quiet.median.toFixed(2)} ms, max ${l.quiet.max.toFixed(2)} ms (ratio of medians ${(l.loaded.median / l.quiet.median).toFixed(2)})`)
console.log(`RSS with ${m.pullers} non-reading pulls + ${m.pushes} unauthenticated ${m.push_mib.toFixed(0)} MiB pushes: peak ${m.peak_mib.toFixed(0)} MiB (idle with the vault: ${m.baseline_mib.toFixed(0)} MiB), budget ${budget.toFixed(0)} MiB, peak over budget + baseline: ${(m.peak_mib - budget - m.baseline_mib).toFixed(0)} MiB; push answers ${JSON.stringify(m.push_answers)}`)
const s = require(process.argv[4])
console.log(`stateless: one ${s.push_mib} MiB push to ${s.pullers} waiting pulls: peak RSS ${s.peak_mib.toFixed(0)} MiB, of which the ${s.pullers} answers themselves are ${(s.pullers * s.answer_mib).toFixed(0)} MiB (baseline ${s.baseline_mib.toFixed(0)} MiB)`)
const b = require(`${process.argv[5]}/bodies.json`)
console.log(`silent bodies: ${b.large} of 41 MiB + ${b.small} of 600 KiB from one address against a ${b.budget_mib.toFixed(0)} MiB budget, sent in ${b.fill_s.toFixed(1)} s; another address meanwhile: /health ${JSON.stringify(b.statuses.health)} (median ${b.health_ms.median.toFixed(1)} ms, max ${b.health_ms.max.toFixed(1)} ms), push ${JSON.stringify(b.statuses.push)} (median ${b.push_ms.median.toFixed(1)} ms, max ${b.push_ms.max.toFixed(1)} ms), 2 MB pull ${JSON.stringify(b.statuses.pull)} (median ${b.pull_ms.median.toFixed(1)} ms, max ${b.pull_ms.max.toFixed(1)} ms); silent bodies answered ${JSON.stringify(b.attack_answers)}, the last 408 ${b.silent_held_max_s.toFixed(1)} s after its last byte; peak RSS ${b.peak_mib.toFixed(0)} MiB (baseline ${b.baseline_mib.toFixed(0)} MiB)`)
const fs = require("fs")
for (const limits of ["defaults", "off"]) {
  const f = require(`${process.argv[5]}/storage-${limits}.json`)
  const disk = fs.readFileSync(`${process.argv[5]}/storage-${limits}.disk_mib`, "latin1").trim()
  const t = (k) => `${k} ${f.loaded.ms[k].median.toFixed(1)}/${f.loaded.ms[k].max.toFixed(1)} ms (quiet ${f.quiet.ms[k].median.toFixed(1)}/${f.quiet.ms[k].max.toFixed(1)})`
  console.log(`one address filling the store for ${f.seconds} s with ${f.workers} connections, limits ${limits}: it stored ${f.attacker_stored_mib.toFixed(0)} MiB (database ${disk} MiB on disk), answers ${JSON.stringify(f.attacker_answers)}; meanwhile another address, median/max: ${t("pull")}, ${t("push")}, ${t("health")}, answers ${JSON.stringify(f.loaded.statuses)}`)
}
' "$OUT_DIR/latency.json" "$OUT_DIR/memory.json" "$BUDGET" "$OUT_DIR/stateless.json" "$OUT_DIR"
echo "(raw results in $OUT_DIR)"
