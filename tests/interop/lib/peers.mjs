// js-libp2p peers for the interop tests, built from the pinned packages.
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

export const ECHO = '/tarnwick-test/echo/1.0.0'
export const SINK = '/tarnwick-test/sink/1.0.0'

// A client that can use relays; listen: extra listen addresses (a circuit
// address reserves a slot on that relay).
export async function createPeer ({ listen = [] } = {}) {
  return await createLibp2p({
    addresses: { listen },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), identifyPush: identifyPush(), ping: ping() }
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

export function circuitAddress (node) {
  return node.getMultiaddrs().find(ma => ma.toString().includes('/p2p-circuit'))
}
