// Prints the abuse benchmark's table from the files abuse.sh leaves in its
// output directory: per run, the fresh peer's dial-to-identified times on
// the idle relay and under load, their ratio, what the load held, and the
// relay's resident size and refusal log lines.
//
//   node abuse_report.mjs <out dir>
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

const dir = process.argv[2]
const read = (name) => JSON.parse(readFileSync(join(dir, name), 'utf8'))
const TARGET_MS = 1000

let allMet = true
for (const run of ['defaults', 'wide']) {
  const idle = read(`${run}.idle.json`)
  const loaded = read(`${run}.loaded.json`)
  const load = read(`${run}.load_end.json`)
  const warnLines = Number(readFileSync(join(dir, `${run}.warn_lines`), 'utf8').trim() || 0)
  const met = loaded.failures.length === 0 && loaded.ms_max !== null && loaded.ms_max < TARGET_MS
  allMet &&= met
  const ratio = (a, b) => (a !== null && b !== null && b > 0) ? (a / b).toFixed(2) : '-'
  console.log(`\n${run === 'defaults' ? 'default limits' : '--p2p-max-conns-per-ip 4096'}`)
  console.log(`  load: silent host ${load.silent_open}/${load.silent_target} sockets open at the end ` +
              `(${load.silent_opened} opened, ${load.silent_closed_by_relay} closed by the relay); ` +
              `crowded host ${load.crowd_held_now} connections held (${load.crowd_refused} dials refused)`)
  console.log('  fresh peer, dial to identified (ms)   p50      p90      max   failures')
  for (const r of [idle, loaded]) {
    console.log(`    ${r.label.padEnd(34)} ${String(r.ms_p50).padStart(7)}  ${String(r.ms_p90).padStart(7)}  ` +
                `${String(r.ms_max).padStart(7)}   ${r.failures.length}/${r.rounds}`)
  }
  console.log(`    loaded / idle                      ${ratio(loaded.ms_p50, idle.ms_p50).padStart(7)}  ` +
              `${ratio(loaded.ms_p90, idle.ms_p90).padStart(7)}  ${ratio(loaded.ms_max, idle.ms_max).padStart(7)}`)
  console.log(`  relay RSS: ${idle.relay_rss_kib} KiB idle, ${loaded.relay_rss_kib} KiB loaded; ` +
              `${warnLines} refusal log lines`)
  console.log(`  every loaded round under ${TARGET_MS} ms: ${met ? 'yes' : 'NO'}`)
}
process.exitCode = allMet ? 0 : 1
