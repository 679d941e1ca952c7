// Drives js-libp2p clients against one Circuit Relay v2 server and reads the
// relay process's CPU time and resident size from /proc. Prints one JSON
// object on stdout; progress goes to stderr.
//
//   node --import ../../tests/interop/polyfill.mjs driver.mjs --relay <multiaddr> --pid <relay pid>
//        [--connections 200] [--reservations 100] [--circuits 100] [--idle 300]
//        [--clk-tck 100] [--gc-signal] [--transport tcp|ws|wss|quic] [--ca <PEM file>]
//
// --transport: how the clients reach the relay (its address must be of that
// kind); ws and wss clients dial with the `ws` package's WebSocket, which,
// unlike the global one, takes a source address (and --ca: the CA to trust).
// quic clients cannot bind one: each dials the relay's host at its own source
// address instead, which only works on a wildcard listener in a network
// namespace where each such address is a local route with itself as source
// (run.sh sets that up); the relay then sees the datagrams come from there.
//
// Phases, one after the other, each bounded in time:
//   connections   Noise+Yamux set-ups: dial the relay, wait for the upgraded
//                 connection, close it; one at a time from a small pool of peers.
//   reservations  fresh peers, connected beforehand outside the measured
//                 window, each sending one hop RESERVE and reading the reply.
//   circuits      listeners hold reservations; fresh dialers, connected to the
//                 relay beforehand outside the measured window, dial
//                 /p2p-circuit and open an echo stream, one circuit at a time;
//                 latency runs from the dial to the first echoed byte. Each
//                 circuit is closed, and seen closed at the listener, before
//                 the next one starts. Outside the measured windows each
//                 dialer then does the same straight to its listener over
//                 TCP: that latency is the clients' own share, which no relay
//                 can remove. Relayed less direct (per dialer, median) is
//                 what relaying added: the relay's work and the hop, and the
//                 clients' own work for the hop and stop exchanges. Last,
//                 each dialer sends a bare hop CONNECT, timed until its
//                 STATUS OK (the circuit set-up proper), once to a js
//                 listener and once to a prompt one that answers STOP by
//                 hand at once, and pings the relay.
//   idle          M peers connect and stay, in two halves; the resident size
//                 grown by the second half, per connection, is the figure.
//
// CPU per operation is the relay's own time (user + system) over the measured
// windows divided by the number of operations, so that the clients, which
// share the machine's cores with the relay, do not count. It is read two
// ways: utime+stime of /proc/<pid>/stat (clock ticks, 10 ms apart, unbiased
// over many operations) and the per-thread run time of
// /proc/<pid>/task/*/schedstat (nanoseconds), which cross-checks it.
//
// Every client peer dials from a source address of its own in 127.0.0.0/8.
// Our relay rate-limits reservation and circuit requests per peer (30, one
// more every 120 s) and per IP (60, one more every 60 s); with one peer and
// one address per request neither bucket runs dry, so no phase needs pacing
// and the limits stay as they are. Circuits also count against 4 per peer
// (source or destination) and 16 at once: one circuit at a time, spread over
// four listeners, stays below both.
import { readFileSync, readdirSync } from 'node:fs'
import { parseArgs } from 'node:util'
import { ECHO, circuitAddress, serveTestProtocols } from '../../tests/interop/lib/peers.mjs'
import { waitFor } from '../../tests/interop/lib/relay.mjs'
import { circuitRelayTransport, createLibp2p, identify, identifyPush, multiaddr, noise, ping, quic, tcp, yamux } from './deps.mjs'
import { ALLOW_LOOPBACK, webSocketsFrom } from './ws_client.mjs'

const HOP = '/libp2p/circuit/relay/0.2.0/hop'
const STATUS_OK = 100
const POOL = 8 // peers that take turns at the connection set-ups
const BATCH = 20 // peers connected ahead of one measured window
const LISTENERS = 4
const SETTLE_MS = 300 // lets the relay finish the window's work before the reading
const OP_TIMEOUT_MS = 10_000
const PHASE_TIMEOUT_MS = 120_000

const { values } = parseArgs({
  options: {
    relay: { type: 'string' },
    pid: { type: 'string' },
    connections: { type: 'string', default: '200' },
    reservations: { type: 'string', default: '100' },
    circuits: { type: 'string', default: '100' },
    idle: { type: 'string', default: '300' },
    'clk-tck': { type: 'string', default: '100' },
    'gc-signal': { type: 'boolean', default: false },
    transport: { type: 'string', default: 'tcp' },
    ca: { type: 'string' }
  }
})
if (!values.relay || !values.pid) {
  console.error('usage: driver.mjs --relay <multiaddr> --pid <pid> [--connections N] [--reservations N] [--circuits N] [--idle M]')
  process.exit(2)
}
const relayAddr = multiaddr(values.relay)
const relayPid = Number(values.pid)
const clkTck = Number(values['clk-tck'])
const counts = {
  connections: Number(values.connections),
  reservations: Number(values.reservations),
  circuits: Number(values.circuits),
  idle: Number(values.idle)
}

const log = (...args) => console.error('[driver]', ...args)
const sleep = (ms) => new Promise(resolve => setTimeout(resolve, ms))

// ---- the relay process, from /proc ----

function cpuSample () {
  const stat = readFileSync(`/proc/${relayPid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ') // fields[0] is field 3, the state
  const ticks = Number(fields[11]) + Number(fields[12]) // utime, stime
  let ns = 0
  for (const tid of readdirSync(`/proc/${relayPid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${relayPid}/task/${tid}/schedstat`, 'utf8').split(' ')[0])
    } catch {} // the thread ended between listing and reading
  }
  return { ticks, ns }
}

function rssKiB () {
  const status = readFileSync(`/proc/${relayPid}/status`, 'utf8')
  return Number(status.match(/^VmRSS:\s+(\d+) kB/m)[1])
}

// Sums the relay's CPU time over measured windows.
class CpuMeter {
  constructor () { this.ticks = 0; this.ns = 0; this.start = null }
  begin () { this.start = cpuSample() }
  end () {
    const now = cpuSample()
    this.ticks += now.ticks - this.start.ticks
    this.ns += now.ns - this.start.ns
    this.start = null
  }

  perOp (ops) {
    return {
      ops,
      stat_us_per_op: ops > 0 ? this.ticks * 1e6 / clkTck / ops : null,
      schedstat_us_per_op: ops > 0 ? this.ns / 1e3 / ops : null,
      stat_ticks: this.ticks
    }
  }
}

async function collectGarbage () {
  if (!values['gc-signal']) return
  process.kill(relayPid, 'SIGUSR2')
  await sleep(500)
}

// ---- clients ----

let nextSource = 0
// 127.0.x.y with x from 1 and y in 2..251: one source address per peer.
function sourceAddress () {
  const i = nextSource++
  return `127.0.${1 + Math.floor(i / 250)}.${2 + (i % 250)}`
}

// The source address each client dials from, for finding its segments in a capture.
const sourceOf = new WeakMap()

const ca = values.ca ? readFileSync(values.ca) : undefined
// The client's transports (TCP always: the circuits phase's direct dials).
function transportsFrom (source) {
  const own = tcp({ dialOpts: { localAddress: source } })
  if (values.transport === 'quic') return [quic(), own]
  return values.transport === 'tcp' ? [own] : [webSocketsFrom(source, ca), own]
}

// The relay's address as a client dials it: over QUIC at the client's own
// source address (see --transport above), else as given.
const relayHost = relayAddr.toString().split('/')[2]
function relayFor (source) {
  return values.transport === 'quic' ? multiaddr(relayAddr.toString().replace(`/${relayHost}/`, `/${source}/`)) : relayAddr
}
const relayOf = node => relayFor(sourceOf.get(node))
const gater = values.transport === 'tcp' ? {} : ALLOW_LOOPBACK

// listen: the addresses to listen on, given the relay's address as this client dials it.
async function createClient ({ listen = () => [] } = {}) {
  const source = sourceAddress()
  const node = await createLibp2p({
    addresses: { listen: listen(relayFor(source)) },
    transports: [...transportsFrom(source), circuitRelayTransport()],
    ...gater,
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), identifyPush: identifyPush(), ping: ping() }
  })
  sourceOf.set(node, source)
  return node
}

// Wall-clock time in nanoseconds (as BigInt-free Number; µs precision), the
// clock the capture's kernel timestamps use.
const wallNs = () => Math.round((performance.timeOrigin + performance.now()) * 1e6)

const STOP = '/libp2p/circuit/relay/0.2.0/stop'
// A StopMessage { type: STATUS, status: OK } behind its length prefix.
const STOP_OK = Uint8Array.from([0x04, 0x08, 0x01, 0x20, STATUS_OK])

// A peer that holds a reservation made by hand and answers every STOP
// CONNECT at once with STATUS OK, leaving the circuit to whoever resets it:
// a listener whose own work adds as little as possible to a circuit set-up.
async function createPromptListener () {
  const source = sourceAddress()
  const node = await createLibp2p({
    transports: transportsFrom(source),
    ...gater,
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()]
  })
  await node.handle(STOP, async (stream) => {
    try {
      for await (const chunk of stream) {
        if (chunk.byteLength > 0) { stream.send(STOP_OK); break }
      }
    } catch {}
  }, { runOnLimitedConnection: true })
  sourceOf.set(node, source)
  await node.dial(relayOf(node), { signal: signal() })
  const status = await withTimeout(reserve(node), OP_TIMEOUT_MS, 'reservation')
  if (status !== STATUS_OK) {
    await node.stop()
    throw new Error(`prompt listener's reservation refused, status ${status}`)
  }
  return node
}

async function stopAll (nodes) {
  await Promise.allSettled(nodes.map(n => n.stop()))
}

function withTimeout (promise, ms, what) {
  let timer
  const limit = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(`${what} timed out`)), ms) })
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer))
}

const signal = () => AbortSignal.timeout(OP_TIMEOUT_MS)

async function firstChunk (stream) {
  for await (const chunk of stream) {
    return chunk.subarray ? chunk.subarray() : chunk
  }
  return new Uint8Array(0)
}

// A HopMessage { type: RESERVE } behind its length prefix.
const RESERVE = Uint8Array.from([0x02, 0x08, 0x00])

function readVarint (bytes, at) {
  let value = 0; let shift = 0
  for (;;) {
    if (at >= bytes.length || shift > 28) return null
    const b = bytes[at++]
    value += (b & 0x7f) * 2 ** shift
    if ((b & 0x80) === 0) return { value, at }
    shift += 7
  }
}

// The status field (5) of a length-prefixed HopMessage, or null.
function hopStatus (bytes) {
  const length = readVarint(bytes, 0)
  if (length === null || length.at + length.value > bytes.length) return null
  const end = length.at + length.value
  let at = length.at
  while (at < end) {
    const key = readVarint(bytes, at)
    if (key === null) return null
    at = key.at
    const wire = key.value & 7
    if (wire === 0) {
      const v = readVarint(bytes, at)
      if (v === null) return null
      if (key.value >> 3 === 5) return v.value
      at = v.at
    } else if (wire === 2) {
      const n = readVarint(bytes, at)
      if (n === null) return null
      at = n.at + n.value
    } else {
      return null
    }
  }
  return null
}

function varint (n) {
  const out = []
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) }
  out.push(n)
  return out
}

// A HopMessage { type: CONNECT, peer: { id } } behind its length prefix.
function connectMessage (peerId) {
  const id = peerId.toMultihash().bytes
  const peer = [0x0a, ...varint(id.length), ...id]
  const body = [0x08, 0x01, 0x12, ...varint(peer.length), ...peer]
  return Uint8Array.from([...varint(body.length), ...body])
}

// Opens a hop stream, sends request and reads the STATUS reply; returns the
// status (or null) with the open stream.
async function hopRequest (client, request) {
  const stream = await client.dialProtocol(relayOf(client), HOP, { signal: signal() })
  stream.send(request)
  const chunks = []
  let status = null
  for await (const chunk of stream) {
    chunks.push(chunk.subarray ? chunk.subarray() : chunk)
    status = hopStatus(Buffer.concat(chunks))
    if (status !== null) break
  }
  return { status, stream }
}

async function reserve (client) {
  const { status, stream } = await hopRequest(client, RESERVE)
  await stream.close({ signal: signal() }).catch(() => {})
  return status
}

function percentile (sorted, p) {
  if (sorted.length === 0) return null
  return sorted[Math.max(0, Math.ceil(p / 100 * sorted.length) - 1)]
}

// ---- phases ----

async function connectionsPhase (n) {
  const pool = []
  for (let i = 0; i < POOL; i++) pool.push(await createClient())
  const meter = new CpuMeter()
  let ok = 0
  const started = Date.now()
  meter.begin()
  for (let i = 0; i < n && Date.now() - started < PHASE_TIMEOUT_MS; i++) {
    try {
      const connection = await pool[i % POOL].dial(relayOf(pool[i % POOL]), { signal: signal() })
      await connection.close({ signal: signal() })
      ok++
    } catch (err) {
      log('connection failed:', err.message)
    }
  }
  await sleep(SETTLE_MS)
  meter.end()
  await stopAll(pool)
  return { ...meter.perOp(ok), failed: n - ok, wall_ms: Date.now() - started }
}

// Fresh clients, each connected to the relay (outside any measured window).
async function connectedClients (count, purpose) {
  const clients = []
  for (let i = 0; i < count; i++) {
    const client = await createClient()
    try {
      await client.dial(relayOf(client), { signal: signal() })
      clients.push(client)
    } catch (err) {
      log(`connect before ${purpose} failed:`, err.message)
      await client.stop()
    }
  }
  return clients
}

async function reservationsPhase (n) {
  const meter = new CpuMeter()
  let ok = 0
  const latencies = []
  const started = Date.now()
  for (let done = 0; done < n && Date.now() - started < PHASE_TIMEOUT_MS; done += BATCH) {
    const batch = await connectedClients(Math.min(BATCH, n - done), 'reservation')
    await sleep(SETTLE_MS)
    meter.begin()
    for (const client of batch) {
      const t0 = performance.now()
      try {
        const status = await withTimeout(reserve(client), OP_TIMEOUT_MS, 'reservation')
        if (status === STATUS_OK) {
          ok++
          latencies.push(performance.now() - t0)
        } else {
          log('reservation refused, status', status)
        }
      } catch (err) {
        log('reservation failed:', err.message)
      }
    }
    await sleep(SETTLE_MS)
    meter.end()
    await stopAll(batch)
  }
  latencies.sort((a, b) => a - b)
  return { ...meter.perOp(ok), failed: n - ok, latency_ms_p50: percentile(latencies, 50), wall_ms: Date.now() - started }
}

async function circuitsPhase (n) {
  const listeners = []
  for (let i = 0; i < LISTENERS; i++) {
    // A TCP address too, for the direct dials that measure the clients' own share.
    const listener = await createClient({ listen: relay => [`${relay}/p2p-circuit`, '/ip4/127.0.0.1/tcp/0'] })
    await serveTestProtocols(listener)
    listeners.push(listener)
  }
  const reachable = await waitFor(() => listeners.every(l => circuitAddress(l) !== undefined), { timeout: 15_000 })
  if (!reachable) {
    await stopAll(listeners)
    throw new Error('the listeners got no reservation')
  }
  const promptListeners = []
  for (let i = 0; i < LISTENERS; i++) promptListeners.push(await createPromptListener())
  const meter = new CpuMeter()
  const latencies = []
  const directLatencies = []
  const connectLatencies = []
  const promptConnectLatencies = []
  const pingLatencies = []
  // Each CONNECT's window and peers, for reading the relay's own share of
  // it from a packet capture (packet_times.mjs).
  const connectWindows = []
  const relayedByDialer = new Map()
  const added = [] // relayed less direct, per dialer
  const started = Date.now()
  const phaseStart = wallNs()
  for (let done = 0; done < n && Date.now() - started < PHASE_TIMEOUT_MS; done += BATCH) {
    const batch = await connectedClients(Math.min(BATCH, n - done), 'circuit')
    await sleep(SETTLE_MS)
    meter.begin()
    for (const [i, dialer] of batch.entries()) {
      const listener = listeners[(done + i) % LISTENERS]
      try {
        const t0 = performance.now()
        const stream = await dialer.dialProtocol(circuitAddress(listener), ECHO, { runOnLimitedConnection: true, signal: signal() })
        stream.send(Uint8Array.from([42]))
        const echoed = await withTimeout(firstChunk(stream), OP_TIMEOUT_MS, 'echo')
        const t1 = performance.now()
        if (echoed.byteLength > 0 && echoed[0] === 42) {
          latencies.push(t1 - t0)
          relayedByDialer.set(dialer, t1 - t0)
        } else {
          log('circuit echoed nothing')
        }
        await Promise.allSettled(dialer.getConnections(listener.peerId).map(c => c.close({ signal: signal() })))
        const closed = await waitFor(() => listener.getConnections(dialer.peerId).length === 0, { timeout: 5000, interval: 5 })
        if (!closed) log('circuit still open at the listener after 5 s')
      } catch (err) {
        log('circuit failed:', err.message)
      }
    }
    await sleep(SETTLE_MS)
    meter.end()
    // The same dial, handshake and echo straight to the listener, with no
    // relay in between: what the js clients themselves take. Outside the
    // measured window; the relay has nothing to do with these.
    for (const [i, dialer] of batch.entries()) {
      const listener = listeners[(done + i) % LISTENERS]
      const direct = listener.getMultiaddrs().find(ma => !ma.toString().includes('/p2p-circuit'))
      try {
        const t0 = performance.now()
        const stream = await dialer.dialProtocol(direct, ECHO, { signal: signal() })
        stream.send(Uint8Array.from([42]))
        const echoed = await withTimeout(firstChunk(stream), OP_TIMEOUT_MS, 'echo')
        const t1 = performance.now()
        if (echoed.byteLength > 0 && echoed[0] === 42) {
          directLatencies.push(t1 - t0)
          if (relayedByDialer.has(dialer)) added.push(relayedByDialer.get(dialer) - (t1 - t0))
        }
        await Promise.allSettled(dialer.getConnections(listener.peerId).map(c => c.close({ signal: signal() })))
        await waitFor(() => listener.getConnections(dialer.peerId).length === 0, { timeout: 5000, interval: 5 })
      } catch (err) {
        log('direct dial failed:', err.message)
      }
    }
    // The circuit set-up itself: CONNECT sent on a fresh hop stream until
    // its STATUS OK, which the relay sends once the listener accepted the
    // stop request. Then the stream is reset, which ends the circuit before
    // the peers' handshake over it begins. Once towards the js listeners
    // (their circuit transport answers STOP), once towards the prompt ones.
    const connectOnce = async (dialer, listener, into, kind) => {
      try {
        const start = wallNs()
        const t0 = performance.now()
        const { status, stream } = await withTimeout(hopRequest(dialer, connectMessage(listener.peerId)), OP_TIMEOUT_MS, 'connect')
        const t1 = performance.now()
        const end = wallNs()
        stream.abort(new Error('measured'))
        if (status === STATUS_OK) {
          into.push(t1 - t0)
          connectWindows.push({ kind, start, end, dialer: sourceOf.get(dialer), listener: sourceOf.get(listener) })
        } else {
          log('CONNECT refused, status', status)
        }
      } catch (err) {
        log('CONNECT failed:', err.message)
      }
      await sleep(20) // the relay and the listener let go of the circuit
    }
    for (const [i, dialer] of batch.entries()) {
      await connectOnce(dialer, listeners[(done + i) % LISTENERS], connectLatencies, 'js')
      await connectOnce(dialer, promptListeners[(done + i) % LISTENERS], promptConnectLatencies, 'prompt')
      // A ping to the relay: one stream exchange with next to no work on
      // the relay's side, the unit a CONNECT needs two of (hop and stop).
      try {
        const t0 = performance.now() // ping() itself reports whole milliseconds
        await dialer.services.ping.ping(relayOf(dialer), { signal: signal() })
        pingLatencies.push(performance.now() - t0)
      } catch (err) {
        log('ping failed:', err.message)
      }
    }
    await stopAll(batch)
  }
  await stopAll(listeners)
  await stopAll(promptListeners)
  latencies.sort((a, b) => a - b)
  promptConnectLatencies.sort((a, b) => a - b)
  pingLatencies.sort((a, b) => a - b)
  directLatencies.sort((a, b) => a - b)
  connectLatencies.sort((a, b) => a - b)
  added.sort((a, b) => a - b)
  return {
    ...meter.perOp(latencies.length),
    failed: n - latencies.length,
    latency_ms_min: percentile(latencies, 0),
    latency_ms_p10: percentile(latencies, 10),
    latency_ms_p50: percentile(latencies, 50),
    latency_ms_p90: percentile(latencies, 90),
    latency_ms_p99: percentile(latencies, 99),
    latency_ms_max: percentile(latencies, 100),
    // A reply held back by Nagle's algorithm until a delayed ACK shows as ~40 ms.
    latency_over_30ms: latencies.filter(l => l > 30).length,
    direct_latency_ms_p50: percentile(directLatencies, 50),
    direct_latency_ms_p99: percentile(directLatencies, 99),
    added_latency_ms_p50: percentile(added, 50),
    connect_latency_ms_p50: percentile(connectLatencies, 50),
    connect_latency_ms_p99: percentile(connectLatencies, 99),
    connect_latency_ms_max: percentile(connectLatencies, 100),
    connect_over_30ms: connectLatencies.filter(l => l > 30).length + promptConnectLatencies.filter(l => l > 30).length,
    connect_failed: n - connectLatencies.length,
    prompt_connect_latency_ms_p50: percentile(promptConnectLatencies, 50),
    prompt_connect_latency_ms_p99: percentile(promptConnectLatencies, 99),
    prompt_connect_failed: n - promptConnectLatencies.length,
    ping_latency_ms_p50: percentile(pingLatencies, 50),
    connect_windows: connectWindows,
    phase_ns: [phaseStart, wallNs()],
    wall_ms: Date.now() - started
  }
}

// Opens n idle connections from fresh peers, ten at a time (quick, and far
// below either relay's set-up cap), into clients.
async function openIdle (n, clients, started) {
  for (let done = 0; done < n && Date.now() - started < PHASE_TIMEOUT_MS; done += 10) {
    const group = await Promise.all(Array.from({ length: Math.min(10, n - done) }, () => createClient()))
    const dialed = await Promise.allSettled(group.map(c => c.dial(relayOf(c), { signal: signal() })))
    dialed.forEach(r => { if (r.status === 'rejected') log('idle connection failed:', r.reason?.message) })
    clients.push(...group)
  }
}

// Resident size once the relay has settled (and, for js, collected garbage).
async function settledRss () {
  await sleep(3000)
  await collectGarbage()
  await sleep(1000)
  return rssKiB()
}

// Two halves of m connections. Memory freed by the earlier phases (a
// garbage-collected heap's free space, the allocator's free lists) is
// reused by the first half, so the first half understates what a
// connection costs by however much was free; the second half, opened on
// top of the first, grows the process by what the connections really take.
// The per-connection figure is the second half's; the whole is reported too.
async function idlePhase (m) {
  const clients = []
  const started = Date.now()
  const before = await settledRss()
  await openIdle(Math.floor(m / 2), clients, started)
  const half = clients.filter(c => c.getConnections().length > 0).length
  log(`idle connections open: ${clients.length}`)
  const middle = await settledRss()
  await openIdle(m - Math.floor(m / 2), clients, started)
  log(`idle connections open: ${clients.length}`)
  const after = await settledRss()
  // The relay is the only peer these clients know.
  const connected = clients.filter(c => c.getConnections().length > 0).length
  await stopAll(clients)
  return {
    connections: connected,
    failed: m - connected,
    rss_kib_before: before,
    rss_kib_middle: middle,
    rss_kib_after: after,
    kib_per_connection: connected - half > 0 ? (after - middle) / (connected - half) : null,
    kib_per_connection_whole: connected > 0 ? (after - before) / connected : null,
    wall_ms: Date.now() - started
  }
}

// ---- main ----

async function main () {
  const result = { relay: values.relay, pid: relayPid, transport: values.transport, counts }
  const idleStart = cpuSample()
  await sleep(1000)
  const idleEnd = cpuSample()
  result.idle_cpu_us_per_s = (idleEnd.ns - idleStart.ns) / 1e3
  result.rss_kib_start = rssKiB()

  log('connections:', counts.connections)
  result.connections = await connectionsPhase(counts.connections)
  log('reservations:', counts.reservations)
  result.reservations = await reservationsPhase(counts.reservations)
  log('circuits:', counts.circuits)
  result.circuits = await circuitsPhase(counts.circuits)
  log('idle connections:', counts.idle)
  result.idle = await idlePhase(counts.idle)
  console.log(JSON.stringify(result, null, 2))
}

await main()
process.exit(0)
