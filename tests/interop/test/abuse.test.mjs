// The relay's libp2p node against hosts that take more than their share,
// seen by real js-libp2p peers: silent sockets, one address's many
// connections, connections kept busy by nothing but pings, and streams whose
// data nobody reads.
import assert from 'node:assert/strict'
import { connect } from 'node:net'
import { after, test } from 'node:test'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'
import { waitFor } from '../lib/relay.mjs'
import { stopLeftovers, withRelay } from '../lib/peers.mjs'

const TIMEOUT = { timeout: 120000 }
const PING = '/ipfs/ping/1.0.0'

after(stopLeftovers)

// A TCP connection from `source` that never sends a byte; resolves once
// connected (or refused) with the socket, whose `closed` tells whether it
// has been closed since.
function silentSocket (port, source) {
  return new Promise(resolve => {
    const socket = connect({ host: '127.0.0.1', port, localAddress: source })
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
      for (let i = 0; i < 5; i++) {
        const fresh = await peer()
        // Dial, Noise, Yamux and a ping on the new connection.
        const rtt = await fresh.services.ping.ping(multiaddr(relay.multiaddr))
        assert.equal(typeof rtt, 'number', `fresh peer ${i}`)
      }
      assert.ok(sockets.some(s => s.closed), 'silent sockets made room')
      assert.ok(await relay.waitForLog('libp2p relay closed a silent connection from 127.0.0.'))
      assert.ok(await relay.waitForLog('too many set-ups in progress from that address'))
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
