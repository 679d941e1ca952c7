// js-libp2p's own Circuit Relay v2 server, set up like our relay node for a
// side-by-side benchmark. Listens on 127.0.0.1, over TCP or (--transport ws)
// WebSocket, and prints one line "js relay listening on <multiaddr>" once it
// accepts connections.
//
//   node --expose-gc --import ../../tests/interop/polyfill.mjs js_relay.mjs [--port N] [--transport tcp|ws]
//
// Limits as in our node, where js-libp2p lets us set them:
//   reservations held at once 128      reservations.maxReservations
//   lifetime of a reservation 3600 s   reservations.reservationTtl (ms)
//   duration of one circuit 120 s      reservations.defaultDurationLimit (ms)
//   data over one circuit 131072 B     reservations.defaultDataLimit
//   set-up timeout 10 s                connectionManager.inboundUpgradeTimeout
//   4096 connections, 256 set-ups      connectionManager.maxConnections / maxIncomingPendingConnections
//   a ping every 15 s, 20 s timeout    connectionMonitor.pingInterval / pingTimeout
// Not settable in js-libp2p's server (it has no such limit, so the js relay
// is never slowed or refused by them; the driver stays within ours anyway):
// 4 reservations per peer, 16 circuits at once, 4 circuits per peer, and the
// per-peer and per-IP rate limits of reservation and circuit requests. Its
// own per-host inbound connection rate limit (5 a second by default) has no
// counterpart in our node, so it is lifted. Sockets keep js-libp2p's
// TCP_NODELAY (on); ours keep Nagle's algorithm on, as our node's settings
// say, which shows in the circuit set-up latency.
//
// With node's --expose-gc, SIGUSR2 runs a full garbage collection, so that
// the driver reads the resident size without garbage from earlier phases.
import { parseArgs } from 'node:util'
import { circuitRelayServer, createLibp2p, identify, identifyPush, noise, ping, tcp, webSockets, yamux } from './deps.mjs'

const { values } = parseArgs({
  options: { port: { type: 'string', default: '0' }, transport: { type: 'string', default: 'tcp' } }
})
const ws = values.transport === 'ws'

const node = await createLibp2p({
  addresses: { listen: [`/ip4/127.0.0.1/tcp/${values.port}${ws ? '/ws' : ''}`] },
  transports: ws ? [webSockets(), tcp()] : [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionManager: {
    maxConnections: 4096,
    maxIncomingPendingConnections: 256,
    inboundConnectionThreshold: Number.MAX_SAFE_INTEGER,
    inboundUpgradeTimeout: 10_000
  },
  connectionMonitor: { pingInterval: 15_000, pingTimeout: { initialValue: 20_000, maxTimeout: 20_000 } },
  services: {
    identify: identify(),
    identifyPush: identifyPush(),
    ping: ping(),
    relay: circuitRelayServer({
      reservations: {
        maxReservations: 128,
        reservationTtl: 3600_000,
        defaultDurationLimit: 120_000,
        defaultDataLimit: 131072n
      }
    })
  }
})

if (typeof globalThis.gc === 'function') {
  process.on('SIGUSR2', () => { globalThis.gc() })
}
const stop = async () => { await node.stop(); process.exit(0) }
process.on('SIGTERM', stop)
process.on('SIGINT', stop)

const address = node.getMultiaddrs().find(ma => ma.toString().startsWith('/ip4/127.0.0.1/tcp/') &&
  ma.toString().includes('/ws/') === ws)
console.log(`js relay listening on ${address}`)
