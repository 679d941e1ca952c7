// Load for the abuse benchmark (abuse.sh): the crowd, one host or several
// (--crowd-source, comma-separated), holds up to --connections real
// Noise+Yamux connections made by js-libp2p, shared evenly between its
// hosts, which open nothing on them (identify is js's own, ping is off); then
// another host keeps --silent TCP sockets open to the relay and never sends
// a byte, opening a new one 100 ms after each socket the relay closes, and
// --half-upgrade sockets from that host that send the first half of a
// WebSocket upgrade request and nothing more, replaced the same way. With
// --redial, the crowd too dials again 100 ms after each connection the relay
// closes, as an attacker taking back every place it loses. Prints one JSON
// line once both are in place ({"ready":true,...}) and another each time it
// is sent SIGUSR2; runs until killed. Progress goes to stderr.
//
//   node --import ../../tests/interop/polyfill.mjs abuse_load.mjs --relay <multiaddr> --port <p2p port>
//        [--silent 1000] [--silent-source 127.0.0.2] [--half-upgrade 0] [--connections 4000]
//        [--crowd-source 127.0.0.3[,...]]
//        [--redial]
//
// The connections are dialed by a few js-libp2p nodes at once (at least one
// per host), each one after the other (a dial that js would join to a
// pending one to the same peer is forced to open a connection of its own). A
// dialer gives up after several refusals in a row: the relay's limit for
// that address is reached.
import { connect } from 'node:net'
import { parseArgs } from 'node:util'
import { createLibp2p, identify, multiaddr, noise, tcp, yamux } from './deps.mjs'

const DIALERS = 8
const REFUSALS_BEFORE_GIVING_UP = 20
const REOPEN_DELAY_MS = 100 // a closed silent socket is replaced after this
const READY_TIMEOUT_MS = 240_000

const { values } = parseArgs({
  options: {
    relay: { type: 'string' },
    port: { type: 'string' },
    silent: { type: 'string', default: '1000' },
    'half-upgrade': { type: 'string', default: '0' },
    'silent-source': { type: 'string', default: '127.0.0.2' },
    connections: { type: 'string', default: '4000' },
    'crowd-source': { type: 'string', default: '127.0.0.3' },
    redial: { type: 'boolean', default: false }
  }
})
if (!values.relay || !values.port) {
  console.error('usage: abuse_load.mjs --relay <multiaddr> --port <p2p port> [--silent N] [--connections N]')
  process.exit(2)
}
const relayAddr = multiaddr(values.relay)
const port = Number(values.port)
const log = (...args) => console.error('[load]', ...args)
const sleep = (ms) => new Promise(resolve => setTimeout(resolve, ms))

// ---- the silent host ----

const silent = { target: Number(values.silent), open: 0, opened: 0, closedByRelay: 0, stopping: false }
const half = { target: Number(values['half-upgrade']), open: 0, opened: 0, closedByRelay: 0, stopping: false }
const HALF_UPGRADE = 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'

// A socket of the silent host that sends `bytes` (none: silent) once connected.
function openStalled (tally, bytes) {
  const socket = connect({ host: '127.0.0.1', port, localAddress: values['silent-source'] })
  let connected = false
  socket.on('connect', () => {
    connected = true
    tally.open++
    tally.opened++
    if (bytes) socket.write(bytes)
  })
  socket.on('error', () => {})
  socket.on('close', () => {
    if (connected) { tally.open--; tally.closedByRelay++ }
    if (!tally.stopping) setTimeout(() => openStalled(tally, bytes), REOPEN_DELAY_MS)
  })
}
const openSilent = () => openStalled(silent, null)

// ---- the crowded host ----

const crowd = {
  target: Number(values.connections),
  sources: values['crowd-source'].split(','),
  held: 0,
  refused: 0,
  closedByRelay: 0,
  redialed: 0,
  stopping: false,
  nodes: []
}

async function dialOnce (node) {
  await node.dial(relayAddr, { force: true, signal: AbortSignal.timeout(10_000) })
}

// Takes back each place the relay closes, one dial at a time per place.
function redialAfterClose (node) {
  node.addEventListener('connection:close', () => {
    if (crowd.stopping) return
    crowd.closedByRelay++
    if (!values.redial) return
    setTimeout(async function again () {
      if (crowd.stopping) return
      try {
        await dialOnce(node)
        crowd.redialed++
      } catch {
        crowd.refused++
        setTimeout(again, REOPEN_DELAY_MS)
      }
    }, REOPEN_DELAY_MS)
  })
}

async function dialer (source, share) {
  const node = await createLibp2p({
    transports: [tcp({ dialOpts: { localAddress: source } })],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify() },
    connectionManager: { maxConnections: 100_000 },
    connectionMonitor: { enabled: false }
  })
  crowd.nodes.push(node)
  redialAfterClose(node)
  let refusedInARow = 0
  for (let i = 0; i < share && refusedInARow < REFUSALS_BEFORE_GIVING_UP; i++) {
    try {
      await dialOnce(node)
      crowd.held++
      refusedInARow = 0
    } catch {
      crowd.refused++
      refusedInARow++
    }
  }
}

function status () {
  const heldNow = crowd.nodes.reduce((n, node) => n + node.getConnections().length, 0)
  return {
    silent_target: silent.target,
    silent_open: silent.open,
    silent_opened: silent.opened,
    silent_closed_by_relay: silent.closedByRelay,
    half_upgrade_target: half.target,
    half_upgrade_open: half.open,
    half_upgrade_opened: half.opened,
    half_upgrade_closed_by_relay: half.closedByRelay,
    crowd_target: crowd.target,
    crowd_dialed: crowd.held,
    crowd_held_now: heldNow,
    crowd_refused: crowd.refused,
    crowd_closed_by_relay: crowd.closedByRelay,
    crowd_redialed: crowd.redialed
  }
}

async function main () {
  // The connections first: dialing them while the silent host churns would
  // take minutes on a small machine, and both are to be open at the end.
  const perSource = Math.max(1, Math.floor(DIALERS / crowd.sources.length))
  const share = Math.ceil(crowd.target / (perSource * crowd.sources.length))
  const started = Date.now()
  const dialers = crowd.target === 0
    ? []
    : crowd.sources.flatMap(source => Array.from({ length: perSource }, () => dialer(source, share)))
  await Promise.race([Promise.all(dialers), sleep(READY_TIMEOUT_MS)])
  log(`crowd (${crowd.sources.length} hosts): ${crowd.held} connections in ${Date.now() - started} ms, ` +
      `${crowd.refused} refused, ${crowd.closedByRelay} closed by the relay`)
  for (let i = 0; i < silent.target; i++) openSilent()
  for (let i = 0; i < half.target; i++) openStalled(half, HALF_UPGRADE)
  await sleep(2000)
  log(`silent host: ${silent.open} of ${silent.target} silent sockets and ${half.open} of ${half.target} ` +
      'half-upgraded ones open')
  console.log(JSON.stringify({ ready: true, ...status() }))
  process.on('SIGUSR2', () => console.log(JSON.stringify(status())))
  process.on('SIGTERM', async () => {
    silent.stopping = true
    half.stopping = true
    crowd.stopping = true
    await Promise.race([Promise.allSettled(crowd.nodes.map(n => n.stop())), sleep(5000)])
    process.exit(0)
  })
  setInterval(() => {}, 1 << 30) // stay up until killed
}

main().catch(err => { console.error(err); process.exit(1) })
