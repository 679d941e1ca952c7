// Prints the side-by-side table of two driver results (ours, js) with the
// ratio ours/js and whether it meets its target: relay CPU per operation at
// most a third of js-libp2p's, latency and memory per connection at most half.
//
//   node report.mjs ours.json js.json
import { readFileSync } from 'node:fs'

const [ours, js] = process.argv.slice(2).map(path => JSON.parse(readFileSync(path, 'utf8')))

const rows = [
  ['CPU µs / connection set-up', r => r.connections.stat_us_per_op, 1 / 3],
  ['CPU µs / reservation', r => r.reservations.stat_us_per_op, 1 / 3],
  ['CPU µs / circuit set-up', r => r.circuits.stat_us_per_op, 1 / 3],
  // CONNECT sent on a hop stream until STATUS OK: the stop exchange with
  // the listener and the relay's work on both sides.
  ['circuit set-up p50 ms', r => r.circuits.connect_latency_ms_p50, 1 / 2],
  ['circuit set-up p99 ms', r => r.circuits.connect_latency_ms_p99, 1 / 2],
  // The same towards listeners that answer STOP at once by hand.
  ['circuit set-up, prompt listener p50 ms', r => r.circuits.prompt_connect_latency_ms_p50, 1 / 2],
  ['circuit set-up, prompt listener p99 ms', r => r.circuits.prompt_connect_latency_ms_p99, 1 / 2],
  // A whole relayed dial: circuit set-up, then the peers' own Noise and
  // Yamux handshakes and stream negotiation through the relay, to the first
  // echoed byte. The peers' share alone (the direct rows below) is already
  // more than half of the js relay's figure, so no relay can halve it.
  ['relayed dial to first echo p50 ms', r => r.circuits.latency_ms_p50, 1 / 2],
  ['relayed dial to first echo p99 ms', r => r.circuits.latency_ms_p99, 1 / 2],
  ['RSS KiB / idle connection', r => r.idle.kib_per_connection, 1 / 2],
  // Over all M connections, free memory from earlier phases included.
  ['  RSS KiB / idle conn., whole M', r => r.idle.kib_per_connection_whole, null],
  // Context for the latency: the same dial, handshake and echo straight
  // between the two js peers (no relay), and the median per-dialer excess
  // of the relayed dial over the direct one (the relay's work, the extra hop
  // and the clients' hop and stop exchanges).
  ['  direct, no relay: p50 ms', r => r.circuits.direct_latency_ms_p50, null],
  ['  direct, no relay: p99 ms', r => r.circuits.direct_latency_ms_p99, null],
  ['  added by relaying: p50 ms', r => r.circuits.added_latency_ms_p50, null],
  // js-libp2p's ping of the relay on an open connection: a stream opened,
  // negotiated and answered, the exchange a CONNECT makes twice (the hop
  // stream, the stop stream), nearly all of it the js peers' own work when
  // the relay is ours.
  ['  ping of the relay: p50 ms', r => r.circuits.ping_latency_ms_p50, null],
  // The same CPU figures from per-thread run times (ns), as a cross-check.
  ['  (schedstat) CPU µs / set-up', r => r.connections.schedstat_us_per_op, 1 / 3],
  ['  (schedstat) CPU µs / reservation', r => r.reservations.schedstat_us_per_op, 1 / 3],
  ['  (schedstat) CPU µs / circuit', r => r.circuits.schedstat_us_per_op, 1 / 3]
]

const fmt = v => (v === null || v === undefined || Number.isNaN(v)) ? '-' : v >= 100 ? v.toFixed(0) : v.toFixed(1)
const pad = (s, n) => String(s).padStart(n)

console.log(`${'measure'.padEnd(40)}${pad('ours', 10)}${pad('js', 10)}${pad('ours/js', 9)}${pad('target', 8)}  met`)
for (const [name, get, target] of rows) {
  const a = get(ours); const b = get(js)
  const ratio = (a !== null && b !== null && b > 0) ? a / b : null
  const met = target === null ? '' : ratio === null ? '?' : ratio <= target ? 'yes' : 'NO'
  const goal = target === null ? '' : target === 1 / 3 ? '≤1/3' : '≤1/2'
  console.log(`${name.padEnd(40)}${pad(fmt(a), 10)}${pad(fmt(b), 10)}${pad(ratio === null ? '-' : ratio.toFixed(3), 9)}${pad(goal, 8)}  ${met}`)
}
const failures = r => ['connections', 'reservations', 'circuits', 'idle'].map(k => `${k} ${r[k].failed}`).join(', ') + `, CONNECTs ${r.circuits.connect_failed} + ${r.circuits.prompt_connect_failed}`
console.log(`operations: ${ours.counts.connections} set-ups, ${ours.counts.reservations} reservations, ${ours.counts.circuits} circuits, ${ours.counts.idle} idle connections`)
console.log(`failed (ours): ${failures(ours)}`)
console.log(`failed (js):   ${failures(js)}`)
