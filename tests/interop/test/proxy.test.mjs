// The relay's libp2p node behind a TCP balancer that begins each connection
// with a PROXY protocol v2 header, as HAProxy's send-proxy-v2 does: a small
// proxy of the test's own on loopback connects to the relay from 127.0.0.2,
// writes a header naming a client of its choosing and the address the client
// reached (the proxy's own), then passes the bytes through both ways.
import assert from 'node:assert/strict'
import { connect, createServer } from 'node:net'
import { after, test } from 'node:test'
import { multiaddr } from '@multiformats/multiaddr'
import { ECHO, circuitAddress, serveTestProtocols, stopLeftovers, withRelay } from '../lib/peers.mjs'

const TIMEOUT = { timeout: 60000 }
const PROXY_SOURCE = '127.0.0.2'
const SIGNATURE = Buffer.from([0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A])

after(stopLeftovers)

// Version 2, PROXY, TCP over IPv4: from client to reached ({ ip, port } each).
function proxyHeader (client, reached) {
  const header = Buffer.alloc(28)
  SIGNATURE.copy(header, 0)
  header[12] = 0x21
  header[13] = 0x11
  header.writeUInt16BE(12, 14)
  Buffer.from(client.ip.split('.').map(Number)).copy(header, 16)
  Buffer.from(reached.ip.split('.').map(Number)).copy(header, 20)
  header.writeUInt16BE(client.port, 24)
  header.writeUInt16BE(reached.port, 26)
  return header
}

// Forwards each connection to the relay's libp2p port, naming the clients
// of `clients` in turn.
async function startProxy (relayPort, clients) {
  const sockets = new Set()
  let next = 0
  const server = createServer(inbound => {
    const client = clients[next++ % clients.length]
    const outbound = connect({ host: '127.0.0.1', port: relayPort, localAddress: PROXY_SOURCE })
    outbound.write(proxyHeader(client, { ip: '127.0.0.1', port: server.address().port }))
    for (const s of [inbound, outbound]) {
      sockets.add(s)
      s.on('error', () => {})
      s.on('close', () => { sockets.delete(s); inbound.destroy(); outbound.destroy() })
    }
    inbound.pipe(outbound)
    outbound.pipe(inbound)
  })
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve))
  return {
    port: server.address().port,
    close: () => {
      for (const s of sockets) s.destroy()
      return new Promise(resolve => server.close(resolve))
    }
  }
}

// Dials the relay through the proxy; the identify result of that connection.
async function identifyThrough (client, address) {
  const identified = new Promise(resolve => {
    client.addEventListener('peer:identify', event => resolve(event.detail), { once: true })
  })
  await client.dial(multiaddr(address))
  return await identified
}

test('peers behind a trusted proxy are known by the clients its header names', TIMEOUT, async () => {
  const args = ['--trusted-proxy', PROXY_SOURCE, '--p2p-max-conns-per-ip', '1']
  await withRelay({ args }, async (relay, peer) => {
    const proxy = await startProxy(relay.p2pPort, [{ ip: '127.0.0.7', port: 4242 }, { ip: '127.0.0.8', port: 4243 }])
    try {
      const viaProxy = `/ip4/127.0.0.1/tcp/${proxy.port}/p2p/${relay.peerId}`
      // A reserves through the proxy: its first connection, identified as
      // it starts.
      const a = await peer({ listen: [`${viaProxy}/p2p-circuit`], config: { start: false } })
      await serveTestProtocols(a)
      const identifiedA = new Promise(resolve => {
        a.addEventListener('peer:identify', event => resolve(event.detail), { once: true })
      })
      await a.start()
      assert.equal((await identifiedA).observedAddr?.toString(), '/ip4/127.0.0.7/tcp/4242')
      // The second connection from the proxy's one address gets in beside
      // the first: each counts under its own client.
      const b = await peer()
      const seenB = await identifyThrough(b, viaProxy)
      assert.equal(seenB.observedAddr?.toString(), '/ip4/127.0.0.8/tcp/4243')

      // A circuit through the proxy, to the address the reservation gave.
      const address = circuitAddress(a)
      assert.ok(address, 'A is reachable through the relay')
      assert.ok(await relay.waitForLog(`relay reservation accepted for peer ${a.peerId}`))
      const stream = await b.dialProtocol(address, ECHO, { runOnLimitedConnection: true })
      const message = Buffer.from('behind the proxy and back')
      stream.send(message)
      const chunks = []
      for await (const chunk of stream) {
        chunks.push(chunk.subarray ? chunk.subarray() : chunk)
        if (Buffer.concat(chunks).byteLength >= message.byteLength) break
      }
      assert.deepEqual(Buffer.concat(chunks), message)
      await stream.close()
      assert.equal(relay.count('libp2p relay refused a connection'), 0)
    } finally {
      await proxy.close()
    }
  })
})

test('from a peer that is not a trusted proxy the header is not read', TIMEOUT, async () => {
  await withRelay({ args: ['--trusted-proxy', '127.0.0.9'] }, async (relay, peer) => {
    const proxy = await startProxy(relay.p2pPort, [{ ip: '127.0.0.7', port: 4242 }])
    try {
      const client = await peer()
      await assert.rejects(client.dial(multiaddr(`/ip4/127.0.0.1/tcp/${proxy.port}/p2p/${relay.peerId}`)))
      // Straight to the relay the same peer gets in.
      const seen = await identifyThrough(client, relay.multiaddr)
      assert.equal(seen.observedAddr?.toString().startsWith('/ip4/127.0.0.1/tcp/'), true)
    } finally {
      await proxy.close()
    }
  })
})
