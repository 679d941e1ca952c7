// Figures from packet timestamps: reads a capture (capture.py) of the
// relay's port and a driver result, and adds to the result
// circuits.connect_packets (the relay's own time per circuit CONNECT) and
// held_segments (replies that the relay's kernel held back until the peer
// acknowledged earlier data: Nagle's algorithm).
//
//   node packet_times.mjs <driver result.json> <capture.txt> <relay port>
//
// In each window only the dialer's and the listener's connections to the
// relay count. The CONNECT arrives in the dialer's last segment before the
// relay's first segment to the listener (the STOP stream); STATUS OK leaves
// in the relay's last segment to the dialer before the dialer had read it.
// Between the two, every gap that ends in a segment the relay sent is the
// relay's time (its work, and any reply held back in its socket), and every
// gap that ends in a peer's segment is time spent waiting on that peer.
// Also counted: the relay's sends to the dialer in that span.
//
// A held segment: one the relay sends right after (within 100 µs) a pure
// ACK from the same peer, with no other segment in between on any of the
// relay's connections. The relay's code never reacts to a pure ACK (it
// never sees one), so the kernel sent it: data queued while earlier data
// was unacknowledged, let go by that ACK. The time held is bounded by the
// wait for that ACK, from the relay's previous segment to that peer.
import { readFileSync, writeFileSync } from 'node:fs'

const [resultPath, capturePath, portText] = process.argv.slice(2)
const port = Number(portText)
const result = JSON.parse(readFileSync(resultPath, 'utf8'))
const windows = result.circuits.connect_windows ?? []

const all = readFileSync(capturePath, 'utf8').split('\n')
  .filter(line => /^\d+ /.test(line))
  .map(line => {
    const [ts, src, sport, dst, dport, bytes] = line.split(' ')
    return { ts: Number(ts), src, sport: Number(sport), dst, dport: Number(dport), bytes: Number(bytes) }
  })
  .sort((a, b) => a.ts - b.ts)
const segments = all.filter(s => s.bytes > 0)

const percentile = (sorted, p) => sorted.length === 0 ? null : sorted[Math.max(0, Math.ceil(p / 100 * sorted.length) - 1)]

function firstAtOrAfter (ts) {
  let lo = 0; let hi = segments.length
  while (lo < hi) { const mid = (lo + hi) >> 1; if (segments[mid].ts < ts) lo = mid + 1; else hi = mid }
  return lo
}

function analyse (w) {
  const toRelay = (s, ip) => s.src === ip && s.dport === port
  const fromRelay = (s, ip) => s.sport === port && s.dst === ip
  const inWindow = []
  for (let i = firstAtOrAfter(w.start - 1e6); i < segments.length && segments[i].ts <= w.end; i++) {
    const s = segments[i]
    if (toRelay(s, w.dialer) || fromRelay(s, w.dialer) || toRelay(s, w.listener) || fromRelay(s, w.listener)) inWindow.push(s)
  }
  const stop = inWindow.findIndex(s => fromRelay(s, w.listener))
  if (stop < 0) return null
  let arrival = -1
  for (let i = stop - 1; i >= 0; i--) if (toRelay(inWindow[i], w.dialer)) { arrival = i; break }
  let answer = -1
  for (let i = inWindow.length - 1; i > stop; i--) if (fromRelay(inWindow[i], w.dialer)) { answer = i; break }
  if (arrival < 0 || answer < 0) return null
  let own = 0
  let sendsToDialer = 0
  let sendsToListener = 0
  for (let i = arrival + 1; i <= answer; i++) {
    const s = inWindow[i]
    if (s.sport === port) own += s.ts - inWindow[i - 1].ts
    if (fromRelay(s, w.dialer)) sendsToDialer++
    if (fromRelay(s, w.listener)) sendsToListener++
  }
  return {
    kind: w.kind,
    own_us: own / 1e3,
    total_us: (inWindow[answer].ts - inWindow[arrival].ts) / 1e3,
    sends_to_dialer: sendsToDialer,
    sends_to_listener: sendsToListener
  }
}

const found = windows.map(analyse).filter(Boolean)
function summary (rows) {
  const own = rows.map(r => r.own_us).sort((a, b) => a - b)
  const total = rows.map(r => r.total_us).sort((a, b) => a - b)
  return {
    count: rows.length,
    own_us_p50: percentile(own, 50),
    own_us_p90: percentile(own, 90),
    own_us_max: percentile(own, 100),
    total_us_p50: percentile(total, 50),
    sends_to_dialer_max: rows.reduce((m, r) => Math.max(m, r.sends_to_dialer), 0),
    // CONNECTs whose answer reached the dialer in more than one send.
    split_answers: rows.filter(r => r.sends_to_dialer > 1).length,
    sends_to_listener_p50: percentile(rows.map(r => r.sends_to_listener).sort((a, b) => a - b), 50)
  }
}
result.circuits.connect_packets = {
  windows: windows.length,
  unmatched: windows.length - found.length,
  js: summary(found.filter(r => r.kind === 'js')),
  prompt: summary(found.filter(r => r.kind === 'prompt'))
}
const HELD_GAP_NS = 100e3
const held = []
const lastSent = new Map() // connection (peer ip:port) -> time of the relay's last segment with data
for (let i = 0; i < all.length; i++) {
  const s = all[i]
  if (s.sport !== port || s.bytes === 0) continue
  const peer = `${s.dst}:${s.dport}`
  const p = all[i - 1]
  if (p && p.bytes === 0 && p.src === s.dst && p.sport === s.dport && s.ts - p.ts < HELD_GAP_NS && lastSent.has(peer)) {
    held.push({ ms: (p.ts - lastSent.get(peer)) / 1e6, ts: s.ts })
  }
  lastSent.set(peer, s.ts)
}
held.sort((a, b) => a.ms - b.ms)
const [phaseStart, phaseEnd] = result.circuits.phase_ns ?? [0, 0]
result.held_segments = {
  count: held.length,
  over_20ms: held.filter(h => h.ms > 20).length,
  // While the circuits phase ran: relayed dials and CONNECTs one at a time.
  in_circuits_over_20ms: held.filter(h => h.ms > 20 && h.ts >= phaseStart && h.ts <= phaseEnd).length,
  max_ms: held.length ? held[held.length - 1].ms : null
}
writeFileSync(resultPath, JSON.stringify(result, null, 2))
