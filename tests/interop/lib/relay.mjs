// Starts the real tarnwick-relay binary on free loopback ports and reads its log.
import { spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = fileURLToPath(new URL('.', import.meta.url))
export const RELAY_BINARY = process.env.TARNWICK_RELAY_BINARY ?? resolve(here, '../../../build/tarnwick-relay')

// A port free on every local address, drawn at random below the kernel's
// ephemeral range: ports handed out for port 0 (the C++ tests running beside
// these hold theirs that way) and for outgoing connections come from that
// range, so one taken from it could be gone again before the relay binds it.
export async function freePort () {
  let low = 32768
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low
  } catch {}
  const [from, to] = low > 11024 ? [10000, low] : [20000, 60000]
  for (let attempt = 0; ; attempt++) {
    const port = from + Math.floor(Math.random() * (to - from))
    const free = await new Promise(resolve => {
      const server = createServer()
      server.once('error', () => resolve(false))
      server.listen(port, '0.0.0.0', () => server.close(() => resolve(true)))
    })
    if (free) return port
    if (attempt >= 100) throw new Error('no free port found')
  }
}

// The relay's /metrics on `port`: name (with its labels, as written) -> value, NaN if absent.
export async function scrapeMetrics (port) {
  const text = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text()
  return name => Number(text.split('\n').find(line => line.startsWith(name + ' '))?.split(' ')[1] ?? NaN)
}

export async function waitFor (predicate, { timeout = 10000, interval = 20 } = {}) {
  const deadline = Date.now() + timeout
  while (Date.now() < deadline) {
    const value = await predicate()
    if (value) return value
    await new Promise(resolve => setTimeout(resolve, interval))
  }
  return undefined
}

// Every relay started and not yet ended: one left running by a failed test
// would keep the test process (its stdout pipe) alive for good.
const running = new Set()
export async function stopRelays () {
  await Promise.allSettled([...running].map(relay => relay.stop()))
}

// The --p2p-listen address of each kind of listener a test may ask for, on
// loopback unless another IPv4 host is given ("ws@10.1.2.3").
const LISTENERS = {
  tcp: (port, host = '127.0.0.1') => `/ip4/${host}/tcp/${port}`,
  ws: (port, host = '127.0.0.1') => `/ip4/${host}/tcp/${port}/ws`,
  wss: (port, host = '127.0.0.1') => `/ip4/${host}/tcp/${port}/tls/ws`,
  quic: (port, host = '127.0.0.1') => `/ip4/${host}/udp/${port}/quic-v1`,
  tcp6: port => `/ip6/::1/tcp/${port}`,
  quic6: port => `/ip6/::1/udp/${port}/quic-v1`,
  ws6: port => `/ip6/::1/tcp/${port}/ws`
}

export class Relay {
  // listeners: [kind, port] pairs (kinds of LISTENERS) given as --p2p-listen;
  // none: the default listener on --p2p-port.
  constructor ({ p2pPort, httpPort, env = {}, args = [], listeners = [] }) {
    this.p2pPort = p2pPort
    this.httpPort = httpPort
    this.listeners = listeners.map(([name, port]) => {
      const [kind, host] = name.split('@')
      return { kind, address: LISTENERS[kind](port, host) }
    })
    this.dir = mkdtempSync(join(tmpdir(), 'tarnwick-interop-'))
    this.output = ''
    this.exited = false
    this.child = spawn(RELAY_BINARY, [
      '--listen', `127.0.0.1:${httpPort}`,
      '--db', join(this.dir, 'relay.db'),
      '--p2p-port', String(p2pPort),
      ...this.listeners.flatMap(l => ['--p2p-listen', l.address]),
      ...args
    ], { cwd: this.dir, env: { ...process.env, NO_COLOR: '1', ...env }, stdio: ['ignore', 'pipe', 'pipe'] })
    this.child.stdout.on('data', chunk => { this.output += chunk.toString() })
    this.child.stderr.on('data', chunk => { this.output += chunk.toString() })
    running.add(this)
    this.child.on('exit', () => { this.exited = true; running.delete(this) })
  }

  // Starts a relay (args: extra command-line options) and waits until its
  // libp2p node listens. A port taken between choosing it and binding it
  // (other tests pick free ports too) means another try on fresh ports; a
  // relay that did not start is killed, so that no process outlives the test.
  // listen: kinds of LISTENERS, each on a free port; relay.addrs[kind] is
  // then its full address (with /p2p), relay.multiaddr the first one's.
  static async start ({ env, args, listen = [] } = {}) {
    for (let attempt = 1; ; attempt++) {
      const listeners = []
      for (const kind of listen) listeners.push([kind, await freePort()])
      const relay = new Relay({ p2pPort: await freePort(), httpPort: await freePort(), env, args, listeners })
      try {
        return await relay.ready()
      } catch (e) {
        await relay.stop()
        if (attempt >= 3 || !/Address already in use/.test(relay.output)) throw e
      }
    }
  }

  async ready () {
    const started = () => this.output.match(/Relay PeerId: (12D3KooW\w+)/)?.[1]
    const id = await waitFor(() => started() ?? (/failed to (bind|listen)/.test(this.output) || undefined))
    if (typeof id !== 'string') throw new Error(`relay did not start:\n${this.output}`)
    this.peerId = id
    const addresses = this.listeners.length > 0
      ? this.listeners.map(l => l.address)
      : [`/ip4/127.0.0.1/tcp/${this.p2pPort}`]
    const listening = () => addresses.every(a => this.output.includes(`libp2p relay listening on ${a}/p2p/${id}`))
    await waitFor(() => listening() || /failed to (bind|listen)/.test(this.output) || undefined)
    if (!listening()) throw new Error(`relay does not listen on loopback:\n${this.output}`)
    this.addrs = Object.fromEntries(this.listeners.map(l => [l.kind, `${l.address}/p2p/${id}`]))
    this.multiaddr = `${addresses[0]}/p2p/${id}`
    return this
  }

  lines () { return this.output.split('\n').filter(line => line.length > 0) }
  count (text) { return this.lines().filter(line => line.includes(text)).length }
  async waitForLog (text, timeout = 10000) { return await waitFor(() => this.output.includes(text), { timeout }) }

  async health () {
    const reply = await fetch(`http://127.0.0.1:${this.httpPort}/health`)
    return reply.status
  }

  async stop () {
    if (!this.exited) {
      const exited = new Promise(resolve => this.child.once('exit', resolve))
      this.child.kill('SIGKILL')
      await exited
    }
    rmSync(this.dir, { recursive: true, force: true })
  }
}
