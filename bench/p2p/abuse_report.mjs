// Prints the abuse benchmark's table from the files abuse.sh leaves in its
// output directory: per run, the fresh peer's dial-to-identified times on
// the idle relay and under load, their ratio, what the load held, the
// relay's resident size, and its refusal log lines with the events they
// stand for (each line counts itself and the "N more since the last such
// line" it mentions; events after a run's last line of a kind are not seen).
//
//   node abuse_report.mjs <out dir> [run...]   (default: defaults wide)
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

const [dir, ...named] = process.argv.slice(2)
const runs = named.length > 0 ? named : ['defaults', 'wide']
const read = (name) => JSON.parse(readFileSync(join(dir, name), 'utf8'))
const TARGET_MS = 1000
const TITLES = {
  defaults: 'default limits: 1,000 silent sockets from one host, 4,000 dials from another',
  wide: '--p2p-max-conns-per-ip 4096: 1,000 silent sockets from one host, 4,000 connections from another',
  'idle-fill': 'idle connections from many hosts filling the table, every lost place dialed again',
  'nat-mate': 'silent sockets from the fresh peer\'s own address',
  websocket: 'WebSocket listener: 1,000 silent and 1,000 half-upgraded sockets from one host, a WebSocket peer from another'
}
const KINDS = {
  'set-ups per address full': /too many set-ups in progress/,
  'connections per address full': /too many connections from that address/,
  'table full': /connection table full/,
  'silent set-up displaced': /closed a silent connection/,
  'idle connection evicted': /closed an idle connection/
}

// Events of each kind the relay's WARN lines stand for.
function refusals (run) {
  const counts = {}
  for (const line of readFileSync(join(dir, `${run}.relay.log`), 'utf8').split('\n')) {
    if (!/WARN .*libp2p relay (refused|closed)/.test(line)) continue
    const kind = Object.keys(KINDS).find(k => KINDS[k].test(line))
    if (!kind) continue
    const more = Number(line.match(/\((\d+) more since the last such line\)/)?.[1] ?? 0)
    counts[kind] = (counts[kind] ?? 0) + 1 + more
  }
  return counts
}

let allMet = true
for (const run of runs) {
  const idle = read(`${run}.idle.json`)
  const loaded = read(`${run}.loaded.json`)
  const load = read(`${run}.load_end.json`)
  const warnLines = Number(readFileSync(join(dir, `${run}.warn_lines`), 'utf8').trim() || 0)
  const met = loaded.failures.length === 0 && loaded.ms_max !== null && loaded.ms_max < TARGET_MS
  allMet &&= met
  const ratio = (a, b) => (a !== null && b !== null && b > 0) ? (a / b).toFixed(2) : '-'
  console.log(`\n${run}: ${TITLES[run] ?? run}`)
  console.log(`  load: silent host ${load.silent_open}/${load.silent_target} sockets open at the end ` +
              `(${load.silent_opened} opened, ${load.silent_closed_by_relay} closed by the relay); ` +
              (load.half_upgrade_target > 0
                ? `half-upgraded ${load.half_upgrade_open}/${load.half_upgrade_target} open ` +
                  `(${load.half_upgrade_opened} opened, ${load.half_upgrade_closed_by_relay} closed by the relay); `
                : '') +
              `crowd ${load.crowd_held_now} connections held (${load.crowd_refused} dials refused` +
              `${load.crowd_closed_by_relay === undefined ? '' : `, ${load.crowd_closed_by_relay} closed by the relay, ${load.crowd_redialed} redialed`})`)
  console.log('  fresh peer, dial to identified (ms)   p50      p90      max   failures')
  for (const r of [idle, loaded]) {
    console.log(`    ${r.label.padEnd(34)} ${String(r.ms_p50).padStart(7)}  ${String(r.ms_p90).padStart(7)}  ` +
                `${String(r.ms_max).padStart(7)}   ${r.failures.length}/${r.rounds}`)
  }
  console.log(`    loaded / idle                      ${ratio(loaded.ms_p50, idle.ms_p50).padStart(7)}  ` +
              `${ratio(loaded.ms_p90, idle.ms_p90).padStart(7)}  ${ratio(loaded.ms_max, idle.ms_max).padStart(7)}`)
  const events = Object.entries(refusals(run)).map(([k, n]) => `${k} ${n}`).join(', ')
  console.log(`  relay RSS: ${idle.relay_rss_kib} KiB idle, ${loaded.relay_rss_kib} KiB loaded; ` +
              `${warnLines} refusal log lines${events ? ` (${events})` : ''}`)
  console.log(`  every loaded round under ${TARGET_MS} ms: ${met ? 'yes' : 'NO'}`)
}
process.exitCode = allMet ? 0 : 1
