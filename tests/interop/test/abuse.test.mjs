// The relay's libp2p node against hosts that take more than their share,
// seen by real js-libp2p peers: silent sockets, one address's many
// connections, idle connections from many hosts filling the table,
// connections kept busy by nothing but pings, and streams whose data nobody
// reads.
import assert from 'node:assert/strict'
import { connect } from 'node:net'
import { after, test } from 'node:test'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { waitFor } from '../lib/relay.mjs'
import { stopLeftovers, withRelay } from '../lib/peers.mjs'

const TIMEOUT = { timeout: 120000 }
const PING = '/ipfs/ping/1.0.0'
const HOP = '/libp2p/circuit/relay/0.2.0/hop'

after(stopLeftovers)

// A TCP connection from `source` that never sends a byte; resolves once
// connected (or refused) with the socket, whose `closed` tells whether it
// has been closed since.
function silentSocket (port, source) {
  return new Promise(resolve => {
    const socket = connect({ host: '127.0.0.1', port, localAddress: source })
    socket.source = source
    socket.on('error', () => {})
    socket.on('connect', () => resolve(socket))
    socket.on('close', () => resolve(socket))
  })
}

test('silent sockets from a few hosts do not lock fresh peers out', TIMEOUT, async () => {
  await withRelay({}, async (relay, peer) => {
    // 350 sockets from five addresses: more than the set-ups the relay runs at once.
    const opening = []
    for (const host of [2, 3, 4, 5, 6]) {
      for (let i = 0; i < 70; i++) opening.push(silentSocket(relay.p2pPort, `127.0.0.${host}`))
    }
    const sockets = await Promise.all(opening)
    try {
      // No address holds more than its 64 set-ups: its newer sockets took
      // the places of its older ones.
      const heldPerHost = () => [2, 3, 4, 5, 6].map(h => sockets.filter(s => !s.closed && s.source === `127.0.0.${h}`).length)
      assert.ok(await waitFor(() => heldPerHost().every(n => n <= 64), { timeout: 3000 }), `held: ${heldPerHost()}`)
      for (let i = 0; i < 5; i++) {
        const fresh = await peer()
        // Dial, Noise, Yamux and a ping on the new connection.
        const rtt = await fresh.services.ping.ping(multiaddr(relay.multiaddr))
        assert.equal(typeof rtt, 'number', `fresh peer ${i}`)
      }
      assert.ok(sockets.some(s => s.closed), 'silent sockets made room')
      assert.ok(await relay.waitForLog('libp2p relay closed a silent connection from 127.0.0.'))
      // Refusals are logged, but not one line each.
      assert.ok(relay.count('libp2p relay') < 40, relay.output)
    } finally {
      for (const s of sockets) s.destroy()
    }
  })
})

// 257 js-libp2p dials one after the other: slow on a loaded machine.
test('one address cannot take more than its share of connections', { timeout: 300000 }, async () => {
  await withRelay({}, async (relay, peer) => {
    const crowd = await peer({
      source: '127.0.0.3',
      config: { connectionManager: { maxConnections: 1000 }, connectionMonitor: { enabled: false } }
    })
    const address = multiaddr(relay.multiaddr)
    for (let i = 0; i < 256; i++) await crowd.dial(address, { force: true })
    assert.equal(crowd.getConnections().length, 256)
    await assert.rejects(crowd.dial(address, { force: true }), 'the 257th connection from one address')

    const other = await peer({ source: '127.0.0.4' })
    const rtt = await other.services.ping.ping(address)
    assert.equal(typeof rtt, 'number', 'another address still gets in')

    // A connection that ends gives its slot back.
    await crowd.getConnections()[0].close()
    const again = await waitFor(async () => {
      try {
        await crowd.dial(address, { force: true })
        return true
      } catch {
        return false
      }
    }, { timeout: 5000, interval: 100 })
    assert.ok(again)
  })
})

// The connections of one peer to the relay, and how many of them closed.
function watchRelayConnections (node, relay) {
  const watch = { closed: 0, count: () => node.getConnections().filter(c => c.remotePeer.toString() === relay.peerId).length }
  node.addEventListener('connection:close', event => {
    if (event.detail.remotePeer.toString() === relay.peerId) watch.closed++
  })
  return watch
}

test('idle connections from 17 hosts filling the table give way to newcomers, reservations stay', TIMEOUT, async () => {
  // 3 reservations and 17 hosts × 2 idle connections take all 37 places.
  await withRelay({ args: ['--p2p-max-connections', '37'] }, async (relay, peer) => {
    const address = multiaddr(relay.multiaddr)
    const reserved = []
    for (let i = 0; i < 3; i++) {
      const node = await peer({ listen: [`${relay.multiaddr}/p2p-circuit`] })
      assert.ok(await relay.waitForLog(`relay reservation accepted for peer ${node.peerId}`))
      reserved.push(watchRelayConnections(node, relay))
    }
    // Noise and Yamux, then nothing: no identify, no ping, no stream of their own.
    const quiet = (source) => ({
      transports: [tcp({ dialOpts: { localAddress: source } })],
      services: {},
      connectionManager: { maxConnections: 1000 },
      connectionMonitor: { enabled: false }
    })
    const hosts = []
    for (let h = 2; h <= 18; h++) hosts.push(await peer({ config: quiet(`127.0.0.${h}`) }))
    for (let round = 0; round < 2; round++) {
      for (const host of hosts) await host.dial(address, { force: true, signal: AbortSignal.timeout(10000) })
    }
    const held = hosts.map(h => watchRelayConnections(h, relay))
    assert.equal(held.reduce((n, h) => n + h.count(), 0), 34)

    // A newcomer from another address connects, identifies the relay and reserves.
    const fresh = await peer({ source: '127.0.0.19', listen: [`${relay.multiaddr}/p2p-circuit`] })
    assert.ok(await relay.waitForLog(`relay reservation accepted for peer ${fresh.peerId}`), relay.output)
    const relayPeer = fresh.getConnections().find(c => c.remotePeer.toString() === relay.peerId).remotePeer
    assert.ok((await fresh.peerStore.get(relayPeer)).protocols.includes(HOP), 'identify told it the relay\'s protocols')
    assert.ok(await relay.waitForLog('libp2p relay closed an idle connection from 127.0.0.'))
    reserved.push(watchRelayConnections(fresh, relay))

    // The hosts come back for every place they lose: each dial gets in, and
    // only idle connections make room.
    for (let round = 0; round < 2; round++) {
      for (const host of hosts) await host.dial(address, { force: true, signal: AbortSignal.timeout(10000) })
    }
    assert.ok(await waitFor(() => held.reduce((n, h) => n + h.closed, 0) >= 34), 'idle connections made room')
    for (const [i, r] of reserved.entries()) {
      assert.equal(r.count(), 1, `reserved peer ${i} is still connected`)
      assert.equal(r.closed, 0, `reserved peer ${i} lost no connection`)
    }
    assert.equal(relay.count('connection table full'), 0, relay.output)
  })
})

test('one address\'s silent set-ups give way to a newcomer from the same address', TIMEOUT, async () => {
  await withRelay({}, async (relay, peer) => {
    // More silent sockets than the 64 set-ups one address may run at once.
    const opening = []
    for (let i = 0; i < 80; i++) opening.push(silentSocket(relay.p2pPort, '127.0.0.2'))
    const sockets = await Promise.all(opening)
    try {
      // Another device behind the same address.
      const mate = await peer({ source: '127.0.0.2' })
      const rtt = await mate.services.ping.ping(multiaddr(relay.multiaddr), { signal: AbortSignal.timeout(4000) })
      assert.equal(typeof rtt, 'number', 'the newcomer from the crowded address got in')
      assert.ok(await relay.waitForLog('libp2p relay closed a silent connection from 127.0.0.2 to make room'))
      assert.equal(relay.count('too many set-ups in progress from that address'), 0, relay.output)
    } finally {
      for (const s of sockets) s.destroy()
    }
  })
})

test('a connection that only pings idles out; a reservation keeps its connection', TIMEOUT, async () => {
  await withRelay({ args: ['--p2p-idle-timeout', '4'] }, async (relay, peer) => {
    // js-libp2p pings every connection on a new stream, here every second.
    const config = { connectionMonitor: { pingInterval: 1000 } }
    const reserved = await peer({ listen: [`${relay.multiaddr}/p2p-circuit`], config })
    assert.ok(await relay.waitForLog(`relay reservation accepted for peer ${reserved.peerId}`))
    const idle = await peer({ config })
    await idle.dial(multiaddr(relay.multiaddr))
    const toRelay = (node) => node.getConnections().filter(c => c.remotePeer.toString() === relay.peerId)
    assert.equal(toRelay(idle).length, 1)

    const closed = await waitFor(() => toRelay(idle).length === 0, { timeout: 15000, interval: 100 })
    assert.ok(closed, 'the relay closed the connection that only identified and pinged')
    assert.equal(toRelay(reserved).length, 1, 'the reserved peer is still connected')
  })
})

test('streams whose echoes are never read stop at the stream buffer budget', TIMEOUT, async () => {
  const budget = 4 * 1024 * 1024
  await withRelay({ args: ['--p2p-stream-buffer-budget', String(budget)] }, async (relay, peer) => {
    // Without a ping service of its own, js does not cap its ping streams at one.
    const hog = await peer({ config: { services: { identify: identify() }, connectionMonitor: { enabled: false } } })
    const connection = await hog.dial(multiaddr(relay.multiaddr))
    // Each stream sends 512 KiB of pings and reads no echo: the relay echoes
    // until our window for it runs out, then holds up to a window unread.
    const streams = []
    let refused = 0
    for (let i = 0; i < 40; i++) {
      try {
        const stream = await connection.newStream(PING, { maxOutboundStreams: 100 })
        stream.pause()
        for (let k = 0; k < 8; k++) stream.send(Buffer.alloc(64 * 1024, i))
        streams.push(stream)
      } catch {
        refused++
      }
    }
    // 40 windows of 256 KiB would be 10 MiB: some streams are refused or
    // reset (the exact bound on the bytes held is a unit test's).
    const cut = streams.filter(s => s.status !== 'open').length
    assert.ok(refused + cut > 0, `refused ${refused}, reset ${cut} of 40`)
    assert.ok(await relay.waitForLog('libp2p relay refused a stream: stream buffer budget spent'))

    // The budget comes back when the hog leaves; others are served again.
    await hog.stop()
    const other = await peer()
    const rtt = await waitFor(async () => await other.services.ping.ping(multiaddr(relay.multiaddr)).catch(() => undefined),
      { timeout: 5000, interval: 100 })
    assert.equal(typeof rtt, 'number')
  })
})
