// js-libp2p peers for the interop tests, built from the pinned packages.
import { noise } from '@chainsafe/libp2p-noise'
import { quic } from '@chainsafe/libp2p-quic'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { webSockets } from '@libp2p/websockets'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { Relay, stopRelays } from './relay.mjs'

export const ECHO = '/tarnwick-test/echo/1.0.0'
export const SINK = '/tarnwick-test/sink/1.0.0'

// A client that can use relays; listen: extra listen addresses (a circuit
// address reserves a slot on that relay); source: the local address it dials
// from over TCP (default 127.0.0.1); websockets: it dials WebSocket addresses
// too, as a browser does (loopback ones included); config: more createLibp2p
// settings; quic: it dials QUIC addresses too (and prefers them, being first).
export async function createPeer ({ listen = [], source, websockets = false, quic: useQuic = false, config = {} } = {}) {
  const dialOpts = source === undefined ? undefined : { localAddress: source }
  const browserLike = websockets ? { connectionGater: { denyDialMultiaddr: () => false } } : {}
  return await createLibp2p({
    addresses: { listen },
    transports: [...(useQuic ? [quic()] : []), tcp({ dialOpts }), ...(websockets ? [webSockets()] : []),
      circuitRelayTransport()],
    ...browserLike,
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), identifyPush: identifyPush(), ping: ping() },
    ...config
  })
}

// Echoes every stream of ECHO; counts what arrives on SINK.
export async function serveTestProtocols (node) {
  const sink = { received: 0, ended: false, aborted: false }
  await node.handle(ECHO, async (stream) => {
    try {
      for await (const chunk of stream) {
        stream.send(chunk.subarray ? chunk.subarray() : chunk)
      }
      await stream.close()
    } catch {}
  }, { runOnLimitedConnection: true })
  await node.handle(SINK, async (stream) => {
    try {
      for await (const chunk of stream) sink.received += chunk.byteLength
      sink.ended = true
    } catch {
      sink.aborted = true
    }
  }, { runOnLimitedConnection: true })
  return sink
}

// Sends `size` bytes on ECHO to `address` (a multiaddr or its text) and
// reads them back; the count echoed.
export async function echoThrough (node, address, size) {
  const stream = await node.dialProtocol(multiaddr(address.toString()), ECHO, { runOnLimitedConnection: true })
  stream.send(new Uint8Array(size).fill(5))
  let echoed = 0
  for await (const chunk of stream) {
    echoed += chunk.byteLength
    if (echoed >= size) break
  }
  await stream.close()
  return echoed
}

export function circuitAddress (node) {
  return node.getMultiaddrs().find(ma => ma.toString().includes('/p2p-circuit'))
}

// Relays and peers of a test still running. A test that times out never
// reaches its own clean-up, and what it left running would keep the test
// process alive: call stopLeftovers from an after() hook.
const leftovers = new Set()

export async function stopLeftovers () {
  const all = [...leftovers]
  leftovers.clear()
  await Promise.allSettled(all.map(x => x.stop()))
  await stopRelays()
}

// Runs body with a fresh relay (options as for Relay.start) and stops every
// peer made through its `peer` argument and the relay afterwards.
export async function withRelay (options, body) {
  const relay = await Relay.start(options)
  leftovers.add(relay)
  const peers = []
  const peer = async (init) => {
    const p = await createPeer(init)
    peers.push(p)
    leftovers.add(p)
    return p
  }
  try {
    await body(relay, peer)
  } finally {
    await Promise.allSettled(peers.map(p => p.stop()))
    await relay.stop()
    for (const x of [relay, ...peers]) leftovers.delete(x)
  }
}
