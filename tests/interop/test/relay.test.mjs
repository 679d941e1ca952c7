// The relay's libp2p node against real js-libp2p peers: identify, ping,
// reservations, circuits with their limits, and the node's log lines.
import assert from 'node:assert/strict'
import { createServer } from 'node:net'
import { after, test } from 'node:test'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { Relay, freePort, waitFor } from '../lib/relay.mjs'
import { ECHO, SINK, circuitAddress, serveTestProtocols, stopLeftovers, withRelay } from '../lib/peers.mjs'

const TIMEOUT = { timeout: 60000 }

after(stopLeftovers)

async function readAll (stream, limit) {
  const chunks = []
  let total = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray ? chunk.subarray() : chunk
    chunks.push(bytes)
    total += bytes.byteLength
    if (total >= limit) break
  }
  return Buffer.concat(chunks)
}

async function sendAll (stream, bytes) {
  for (let offset = 0; offset < bytes.byteLength; offset += 16384) {
    if (!stream.send(bytes.subarray(offset, offset + 16384))) await stream.onDrain()
  }
}

test('identify reports the relay protocols, versions and key', TIMEOUT, async () => {
  await withRelay({}, async (relay, peer) => {
    const client = await peer()
    // js-libp2p identifies every new connection by itself; take that result.
    const identified = new Promise(resolve => {
      client.addEventListener('peer:identify', event => resolve(event.detail), { once: true })
    })
    await client.dial(multiaddr(relay.multiaddr))
    const result = await identified
    assert.equal(result.peerId.toString(), relay.peerId)
    assert.equal(result.protocolVersion, '/tarnwick/relay/1.0.0')
    assert.equal(result.agentVersion, 'tarnwick-relay/1.0.0')
    assert.deepEqual([...result.protocols].sort(), [
      '/ipfs/id/1.0.0', '/ipfs/id/push/1.0.0', '/ipfs/ping/1.0.0', '/libp2p/circuit/relay/0.2.0/hop'
    ])
    assert.ok(result.publicKey, 'the relay sends its public key')
    assert.equal(result.observedAddr?.toString().startsWith('/ip4/127.0.0.1/tcp/'), true)
  })
})

test('the relay answers ping', TIMEOUT, async () => {
  await withRelay({}, async (relay, peer) => {
    const client = await peer()
    const rtt = await client.services.ping.ping(multiaddr(relay.multiaddr))
    assert.equal(typeof rtt, 'number')
  })
})

test('a reservation, then a circuit carrying data both ways', TIMEOUT, async () => {
  await withRelay({}, async (relay, peer) => {
    const a = await peer({ listen: [`${relay.multiaddr}/p2p-circuit`] })
    await serveTestProtocols(a)
    const address = circuitAddress(a)
    assert.ok(address, 'A is reachable through the relay')
    assert.equal(address.toString(), `${relay.multiaddr}/p2p-circuit/p2p/${a.peerId}`)
    assert.ok(await relay.waitForLog(`relay reservation accepted for peer ${a.peerId}`))

    const b = await peer()
    const rtt = await b.services.ping.ping(address)
    assert.equal(typeof rtt, 'number', 'ping over the circuit')
    assert.ok(await relay.waitForLog(`relay circuit ${b.peerId} -> ${a.peerId}`))

    const stream = await b.dialProtocol(address, ECHO, { runOnLimitedConnection: true })
    const message = Buffer.from('through the relay and back')
    stream.send(message)
    const echoed = await readAll(stream, message.byteLength)
    assert.deepEqual(echoed, message)
    await stream.close()

    // The relay's limits, as js counts them down on the relayed connection.
    const connection = b.getConnections(a.peerId)[0]
    assert.ok(connection.limits?.seconds > 100 && connection.limits?.seconds <= 120)
    assert.ok(connection.limits?.bytes > 0n && connection.limits?.bytes <= 131072n)
  })
})

test('the data limit ends a circuit', TIMEOUT, async () => {
  await withRelay({}, async (relay, peer) => {
    const a = await peer({ listen: [`${relay.multiaddr}/p2p-circuit`] })
    const sink = await serveTestProtocols(a)
    const b = await peer()
    const stream = await b.dialProtocol(circuitAddress(a), SINK, { runOnLimitedConnection: true })
    try {
      await sendAll(stream, Buffer.alloc(256 * 1024, 7))
      await stream.close()
    } catch {
      // the circuit may be cut while we are still writing
    }
    assert.ok(await waitFor(() => sink.aborted || sink.ended), 'the sink stream ended')
    // The budget covers both directions and the Noise and Yamux bytes of the
    // relayed connection, so less than 128 KiB of the 256 KiB gets through.
    assert.ok(sink.received > 0 && sink.received < 131072, `A received ${sink.received} bytes`)
    // The relay reset the circuit, which takes the relayed connection with it.
    assert.ok(await waitFor(() => b.getConnections(a.peerId).length === 0), 'the relayed connection is gone')
    assert.equal(relay.count(`relay circuit ${b.peerId} -> ${a.peerId}`), 1)
  })
})

test('a fifth circuit of one source peer is refused', TIMEOUT, async () => {
  await withRelay({}, async (relay, peer) => {
    const destinations = []
    for (let i = 0; i < 5; i++) {
      const d = await peer({ listen: [`${relay.multiaddr}/p2p-circuit`] })
      await serveTestProtocols(d)
      destinations.push(d)
    }
    const b = await peer()
    for (let i = 0; i < 4; i++) {
      await b.dialProtocol(circuitAddress(destinations[i]), ECHO, { runOnLimitedConnection: true })
    }
    await assert.rejects(
      b.dialProtocol(circuitAddress(destinations[4]), ECHO, { runOnLimitedConnection: true }),
      err => /RESOURCE_LIMIT_EXCEEDED/.test(String(err?.message) + String(err?.errors?.map(e => e.message))))
    assert.equal(relay.count(`relay circuit ${b.peerId} ->`), 4)
  })
})

test('CONNECT to a peer without a reservation is refused', TIMEOUT, async () => {
  await withRelay({}, async (relay, peer) => {
    const b = await peer()
    const stranger = peerIdFromPrivateKey(await generateKeyPair('Ed25519'))
    await assert.rejects(
      b.dial(multiaddr(`${relay.multiaddr}/p2p-circuit/p2p/${stranger}`)),
      err => /NO_RESERVATION/.test(String(err?.message) + String(err?.errors?.map(e => e.message))))
    assert.equal(relay.count('relay circuit'), 0)
  })
})

test('two starts give two PeerIds', TIMEOUT, async () => {
  const first = await Relay.start()
  const second = await Relay.start()
  try {
    assert.notEqual(first.peerId, second.peerId)
  } finally {
    await first.stop()
    await second.stop()
  }
})

test('a port in use gives exactly one ERROR line and HTTP still answers', TIMEOUT, async () => {
  const blocker = createServer()
  await new Promise(resolve => blocker.listen(0, '0.0.0.0', resolve))
  const taken = blocker.address().port
  const relay = new Relay({ p2pPort: taken, httpPort: await freePort() })
  try {
    const text = `libp2p relay failed to listen on port ${taken}: `
    assert.ok(await relay.waitForLog(text), relay.output)
    assert.ok(await waitFor(async () => (await relay.health().catch(() => 0)) === 200), 'HTTP health answers')
    assert.equal(relay.count(text), 1)
    assert.equal(relay.lines().filter(line => line.includes('ERROR')).length, 1)
    assert.equal(relay.count('libp2p Circuit Relay server starting'), 0)
  } finally {
    await relay.stop()
    blocker.close()
  }
})

test('connection and identify lines appear only at DEBUG', TIMEOUT, async () => {
  for (const [env, visible] of [[{}, false], [{ TARNWICK_LOG: 'debug' }, true]]) {
    await withRelay({ env }, async (relay, peer) => {
      const client = await peer()
      await client.dial(multiaddr(relay.multiaddr))
      const id = client.peerId.toString()
      if (visible) {
        assert.ok(await relay.waitForLog(`peer connected: ${id}`))
        assert.ok(await relay.waitForLog(`identified peer ${id}`))
      } else {
        await client.services.ping.ping(multiaddr(relay.multiaddr))
        await new Promise(resolve => setTimeout(resolve, 500))
        assert.equal(relay.count('peer connected:'), 0)
        assert.equal(relay.count('identified peer'), 0)
      }
      await client.stop()
      if (visible) assert.ok(await relay.waitForLog(`peer disconnected: ${id}`))
    })
  }
})
