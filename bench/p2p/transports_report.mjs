// The second table of run.sh: our relay over each transport beside js-libp2p's
// relay over WebSocket, per row the median over the rounds with its min–max,
// and the ratio of ours over WebSocket to js's over WebSocket.
//
//   node transports_report.mjs <results dir> <rounds> tcp ws wss
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'

const [dir, roundsText, ...transports] = process.argv.slice(2)
const rounds = Number(roundsText)
if (!dir || !(rounds > 0)) {
  console.error('usage: transports_report.mjs <results dir> <rounds> [tcp] [ws] [wss]')
  process.exit(2)
}
const load = name => {
  const path = join(dir, `${name}.json`)
  return existsSync(path) ? JSON.parse(readFileSync(path, 'utf8')) : null
}
// Columns: ours over each transport asked for (tcp is run.sh's first row), then js over ws.
const columns = transports.map(t => [`ours ${t}`, r => load(t === 'tcp' ? `ours-${r}` : `ours-${t}-${r}`)])
if (transports.includes('ws')) columns.push(['js ws', r => load(`js-ws-${r}`)])
const results = columns.map(([, file]) => Array.from({ length: rounds }, (_, i) => file(i + 1)))

const rows = [
  ['CPU µs / connection set-up', r => r.connections.stat_us_per_op],
  ['CPU µs / reservation', r => r.reservations.stat_us_per_op],
  ['CPU µs / circuit set-up', r => r.circuits.stat_us_per_op],
  ['  (schedstat) CPU µs / set-up', r => r.connections.schedstat_us_per_op],
  ['  (schedstat) CPU µs / reservation', r => r.reservations.schedstat_us_per_op],
  ['  (schedstat) CPU µs / circuit', r => r.circuits.schedstat_us_per_op],
  ['circuit set-up p50 ms', r => r.circuits.connect_latency_ms_p50],
  ['sequential relayed dial p50 ms', r => r.circuits.latency_ms_p50],
  ['RSS KiB / idle connection', r => r.idle.kib_per_connection]
]

const present = v => v !== null && v !== undefined && !Number.isNaN(v)
const median = values => {
  const v = values.filter(present).sort((a, b) => a - b)
  if (v.length === 0) return null
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2
}
const num = v => !present(v) ? '-' : Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 1 ? v.toFixed(1) : v.toFixed(3)
const cell = values => {
  const v = values.filter(present)
  if (v.length === 0) return '-'
  return rounds === 1 ? num(median(v)) : `${num(median(v))} (${num(Math.min(...v))}–${num(Math.max(...v))})`
}
const value = (result, get) => {
  try { return result ? get(result) : null } catch { return null }
}

const names = columns.map(([name]) => name)
const ratioOf = (a, b) => names.includes(a) && names.includes(b) ? [a, b] : null
const ratio = ratioOf('ours ws', 'js ws')
const widths = [36, ...names.map(() => 22), 16]
const line = cols => cols.map((c, i) => i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i])).join('')
console.log(`transports, ${rounds} round(s); each cell: median (min–max) over the rounds`)
console.log(line(['measure', ...names, ratio ? 'ours ws/js ws' : '']))
for (const [name, get] of rows) {
  const perColumn = results.map(rs => rs.map(r => value(r, get)))
  let ratioCell = ''
  if (ratio) {
    const ours = perColumn[names.indexOf(ratio[0])]
    const js = perColumn[names.indexOf(ratio[1])]
    ratioCell = num(median(ours.map((o, i) => present(o) && present(js[i]) && js[i] > 0 ? o / js[i] : null)))
  }
  console.log(line([name, ...perColumn.map(cell), ratioCell]))
}
results.forEach((rs, c) => rs.forEach((r, i) => {
  if (!r) return
  const failed = ['connections', 'reservations', 'circuits', 'idle'].map(k => `${k} ${r[k].failed}`).join(', ')
  console.log(`round ${i + 1} failed (${names[c]}): ${failed}`)
}))
