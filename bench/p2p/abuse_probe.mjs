// The fresh peer of the abuse benchmark (abuse.sh): --rounds times, a new
// js-libp2p node with a new identity dials the relay from --source and waits
// until js has identified the relay; the time from the dial to that moment
// covers TCP (with --transport ws, the WebSocket upgrade too), Noise, Yamux
// and identify. Prints one JSON object on stdout.
//
//   node --import ../../tests/interop/polyfill.mjs abuse_probe.mjs --relay <multiaddr> --pid <relay pid>
//        [--rounds 20] [--source 127.0.0.4] [--label text] [--transport tcp|ws]
//
// The node is created and started before the clock starts; a round that has
// not identified within 10 s counts as a failure.
import { readFileSync } from 'node:fs'
import { parseArgs } from 'node:util'
import { createLibp2p, identify, multiaddr, noise, tcp, yamux } from './deps.mjs'
import { ALLOW_LOOPBACK, webSocketsFrom } from './ws_client.mjs'

const ROUND_TIMEOUT_MS = 10_000

const { values } = parseArgs({
  options: {
    relay: { type: 'string' },
    pid: { type: 'string' },
    rounds: { type: 'string', default: '20' },
    source: { type: 'string', default: '127.0.0.4' },
    label: { type: 'string', default: '' },
    transport: { type: 'string', default: 'tcp' }
  }
})
if (!values.relay || !values.pid) {
  console.error('usage: abuse_probe.mjs --relay <multiaddr> --pid <relay pid> [--rounds N] [--source addr]')
  process.exit(2)
}
const relayAddr = multiaddr(values.relay)
const relayId = values.relay.split('/p2p/').at(-1)

function rssKiB (pid) {
  return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1])
}

function percentile (sorted, p) {
  if (sorted.length === 0) return null
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))]
}

async function round () {
  const ws = values.transport === 'ws'
  const node = await createLibp2p({
    transports: ws ? [webSocketsFrom(values.source)] : [tcp({ dialOpts: { localAddress: values.source } })],
    ...(ws ? ALLOW_LOOPBACK : {}),
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify() },
    connectionMonitor: { enabled: false }
  })
  try {
    let timer
    const identified = new Promise((resolve, reject) => {
      node.addEventListener('peer:identify', event => {
        if (event.detail.peerId.toString() === relayId) resolve()
      })
      timer = setTimeout(() => reject(new Error('not identified in time')), ROUND_TIMEOUT_MS)
    })
    identified.catch(() => {}) // a failed dial leaves it to time out unawaited
    const start = performance.now()
    try {
      await node.dial(relayAddr, { signal: AbortSignal.timeout(ROUND_TIMEOUT_MS) })
      await identified
    } finally {
      clearTimeout(timer)
    }
    return performance.now() - start
  } finally {
    await node.stop()
  }
}

const times = []
const failures = []
for (let i = 0; i < Number(values.rounds); i++) {
  try {
    times.push(await round())
  } catch (err) {
    failures.push(String(err?.message ?? err))
  }
}
const sorted = [...times].sort((a, b) => a - b)
const fixed = (x) => x === null ? null : Number(x.toFixed(1))
console.log(JSON.stringify({
  label: values.label,
  rounds: Number(values.rounds),
  identified: times.length,
  failures,
  ms_p50: fixed(percentile(sorted, 0.5)),
  ms_p90: fixed(percentile(sorted, 0.9)),
  ms_max: fixed(sorted.at(-1) ?? null),
  relay_rss_kib: rssKiB(Number(values.pid))
}))
