// Prints the side-by-side table of driver results (ours, js) over one or
// more rounds: per row the median over the rounds with its min–max, for
// ours and for js, and the ratio ours/js (median of the rounds' ratios, with
// their min–max) against its target: relay CPU per operation at most a third
// of js-libp2p's, latency and memory per connection at most half, the
// relay's own time per CONNECT at most a tenth.
//
//   node report.mjs ours-1.json js-1.json [ours-2.json js-2.json ...]
import { readFileSync } from 'node:fs'

const files = process.argv.slice(2)
if (files.length === 0 || files.length % 2 !== 0) {
  console.error('usage: report.mjs ours-1.json js-1.json [ours-2.json js-2.json ...]')
  process.exit(2)
}
const load = path => JSON.parse(readFileSync(path, 'utf8'))
const rounds = []
for (let i = 0; i < files.length; i += 2) rounds.push({ ours: load(files[i]), js: load(files[i + 1]) })

const packets = (r, kind, key) => r.circuits.connect_packets?.[kind]?.[key] ?? null
const rows = [
  ['CPU µs / connection set-up', r => r.connections.stat_us_per_op, 1 / 3],
  ['CPU µs / reservation', r => r.reservations.stat_us_per_op, 1 / 3],
  ['CPU µs / circuit set-up', r => r.circuits.stat_us_per_op, 1 / 3],
  // From the CONNECT's arrival to STATUS OK leaving, less the time spent
  // waiting on the listener, from packet timestamps (packet_times.mjs).
  ["relay's own µs / CONNECT, js listener p50", r => packets(r, 'js', 'own_us_p50'), 1 / 10],
  ["  relay's own µs / CONNECT, js p90", r => packets(r, 'js', 'own_us_p90'), null],
  ["  relay's own µs / CONNECT, js max", r => packets(r, 'js', 'own_us_max'), null],
  ["relay's own µs / CONNECT, prompt p50", r => packets(r, 'prompt', 'own_us_p50'), 1 / 10],
  // Answers to the dialer that left in more than one send.
  ['  CONNECTs answered in >1 send', r => (packets(r, 'js', 'split_answers') ?? 0) + (packets(r, 'prompt', 'split_answers') ?? 0), null],
  // Segments the relay's kernel held until the peer's ACK (Nagle's
  // algorithm), over the whole run; over 20 ms means a delayed ACK.
  ['segments held for an ACK, whole run', r => r.held_segments?.count ?? null, null],
  ['  of them held over 20 ms', r => r.held_segments?.over_20ms ?? null, null],
  ['  held over 20 ms in the circuits phase', r => r.held_segments?.in_circuits_over_20ms ?? null, null],
  ['  longest hold ms', r => r.held_segments?.max_ms ?? null, null],
  // CONNECT sent on a hop stream until STATUS OK: the stop exchange with
  // the listener and the relay's work on both sides.
  ['circuit set-up p50 ms', r => r.circuits.connect_latency_ms_p50, 1 / 2],
  ['circuit set-up p99 ms', r => r.circuits.connect_latency_ms_p99, 1 / 2],
  // The same towards listeners that answer STOP at once by hand.
  ['circuit set-up, prompt listener p50 ms', r => r.circuits.prompt_connect_latency_ms_p50, 1 / 2],
  ['circuit set-up, prompt listener p99 ms', r => r.circuits.prompt_connect_latency_ms_p99, 1 / 2],
  ['  CONNECTs over 30 ms', r => r.circuits.connect_over_30ms, null],
  // A whole relayed dial, one circuit after another: circuit set-up, then
  // the peers' own Noise and Yamux handshakes and stream negotiation
  // through the relay, to the first echoed byte. The peers' share alone
  // (the direct rows below) is already more than half of the js relay's
  // figure, so no relay can halve it.
  ['sequential relayed dial p50 ms', r => r.circuits.latency_ms_p50, 1 / 2],
  ['sequential relayed dial p99 ms', r => r.circuits.latency_ms_p99, 1 / 2],
  ['  sequential relayed dial max ms', r => r.circuits.latency_ms_max, null],
  ['  relayed dials over 30 ms', r => r.circuits.latency_over_30ms, null],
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

const present = v => v !== null && v !== undefined && !Number.isNaN(v)
const median = values => {
  const v = values.filter(present).sort((a, b) => a - b)
  if (v.length === 0) return null
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2
}
const range = values => {
  const v = values.filter(present)
  return v.length === 0 ? null : [Math.min(...v), Math.max(...v)]
}
const num = v => !present(v) ? '-' : Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 1 ? v.toFixed(1) : v.toFixed(3)
const cell = values => {
  const m = median(values); const r = range(values)
  if (m === null) return '-'
  return rounds.length === 1 ? num(m) : `${num(m)} (${num(r[0])}–${num(r[1])})`
}
const goal = t => t === null ? '' : t === 1 / 3 ? '≤1/3' : t === 1 / 2 ? '≤1/2' : '≤1/10'

console.log(`${rounds.length} round(s); each cell: median (min–max) over the rounds`)
const widths = [42, 24, 24, 24, 7]
const line = cols => cols.map((c, i) => i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i])).join('') + '  ' + (cols[5] ?? '')
console.log(line(['measure', 'ours', 'js', 'ours/js', 'target', 'met']))
for (const [name, get, target] of rows) {
  const ours = rounds.map(r => get(r.ours))
  const js = rounds.map(r => get(r.js))
  const ratios = rounds.map((_, i) => present(ours[i]) && present(js[i]) && js[i] > 0 ? ours[i] / js[i] : null)
  const ratio = median(ratios)
  const met = target === null ? '' : ratio === null ? '?' : ratio <= target ? 'yes' : 'NO'
  console.log(line([name, cell(ours), cell(js), cell(ratios), goal(target), met]))
}
const c = rounds[0].ours.counts
console.log(`operations per round: ${c.connections} set-ups, ${c.reservations} reservations, ${c.circuits} circuits, ${c.idle} idle connections`)
const failures = r => ['connections', 'reservations', 'circuits', 'idle'].map(k => `${k} ${r[k].failed}`).join(', ') +
  `, CONNECTs ${r.circuits.connect_failed} + ${r.circuits.prompt_connect_failed}` +
  (r.circuits.connect_packets ? `, CONNECTs not found in the capture ${r.circuits.connect_packets.unmatched}` : '')
rounds.forEach((r, i) => {
  console.log(`round ${i + 1} failed (ours): ${failures(r.ours)}`)
  console.log(`round ${i + 1} failed (js):   ${failures(r.js)}`)
})
