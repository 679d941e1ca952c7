// The relay's QUIC listener against js-libp2p with @chainsafe/libp2p-quic:
// identify and ping over QUIC (IPv4, IPv6, a wildcard listener), reservations
// over QUIC, circuits between a QUIC peer and a TCP peer in both directions,
// and the data limit on them.
import assert from 'node:assert/strict'
import { after, test } from 'node:test'
import { multiaddr } from '@multiformats/multiaddr'
import { freePort, scrapeMetrics as scrape, waitFor } from '../lib/relay.mjs'
import { SINK, circuitAddress, echoThrough, serveTestProtocols, stopLeftovers, withRelay } from '../lib/peers.mjs'

const TIMEOUT = { timeout: 120000 }

after(stopLeftovers)

test('a QUIC peer connects, identifies the relay with its QUIC and TCP addresses and its UDP source, and pings', TIMEOUT, async () => {
  const metricsPort = await freePort()
  await withRelay({ listen: ['tcp', 'quic'], args: ['--metrics-listen', `127.0.0.1:${metricsPort}`] }, async (relay, peer) => {
    const client = await peer({ quic: true })
    const identified = new Promise(resolve => {
      client.addEventListener('peer:identify', event => resolve(event.detail), { once: true })
    })
    const connection = await client.dial(multiaddr(relay.addrs.quic))
    assert.match(connection.remoteAddr.toString(), /\/udp\/\d+\/quic-v1\//)
    const result = await identified
    assert.equal(result.peerId.toString(), relay.peerId)
    assert.deepEqual([...result.protocols].sort(), [
      '/ipfs/id/1.0.0', '/ipfs/id/push/1.0.0', '/ipfs/ping/1.0.0', '/libp2p/circuit/relay/0.2.0/hop'
    ])
    assert.match(result.observedAddr?.toString(), /^\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1$/)
    // The address it reached first, then the relay's other listener.
    const listen = result.listenAddrs.map(a => a.toString())
    const bare = address => address.replace(/\/p2p\/.*$/, '')
    assert.deepEqual(listen, [bare(relay.addrs.quic), bare(relay.addrs.tcp)])
    assert.equal(typeof await client.services.ping.ping(multiaddr(relay.addrs.quic)), 'number')

    const metric = await scrape(metricsPort)
    assert.equal(metric('tarnwick_relay_p2p_connections{transport="quic"}'), 1)
    assert.equal(metric('tarnwick_relay_p2p_connections{transport="tcp"}'), 0)

    // A peer on TCP learns the QUIC address as well.
    const overTcp = await peer()
    const identifiedOverTcp = new Promise(resolve => {
      overTcp.addEventListener('peer:identify', event => resolve(event.detail), { once: true })
    })
    await overTcp.dial(multiaddr(relay.addrs.tcp))
    assert.deepEqual((await identifiedOverTcp).listenAddrs.map(a => a.toString()),
      [bare(relay.addrs.tcp), bare(relay.addrs.quic)])
  })
})

test('QUIC on ::1: identify observes the IPv6 UDP source, and a reservation carries the IPv6 address', TIMEOUT, async () => {
  await withRelay({ listen: ['tcp', 'quic6'] }, async (relay, peer) => {
    const client = await peer({ quic: true })
    const identified = new Promise(resolve => {
      client.addEventListener('peer:identify', event => resolve(event.detail), { once: true })
    })
    await client.dial(multiaddr(relay.addrs.quic6))
    assert.match((await identified).observedAddr?.toString(), /^\/ip6\/::1\/udp\/\d+\/quic-v1$/)
    const reserved = await peer({ quic: true, listen: [`${relay.addrs.quic6}/p2p-circuit`] })
    assert.ok(await waitFor(() => circuitAddress(reserved)))
    assert.ok(circuitAddress(reserved).toString().startsWith(relay.addrs.quic6))
  })
})

test('circuits join a QUIC peer and a TCP peer, either one reserving, with data both ways', TIMEOUT, async () => {
  await withRelay({ listen: ['tcp', 'quic'] }, async (relay, peer) => {
    for (const reserveOver of ['quic', 'tcp']) {
      const dialOver = reserveOver === 'quic' ? 'tcp' : 'quic'
      const reserved = await peer({ quic: reserveOver === 'quic', listen: [`${relay.addrs[reserveOver]}/p2p-circuit`] })
      await serveTestProtocols(reserved)
      const address = circuitAddress(reserved)
      assert.ok(address.toString().startsWith(relay.addrs[reserveOver]), `${reserveOver}: ${address}`)
      assert.ok(await relay.waitForLog(`relay reservation accepted for peer ${reserved.peerId}`))
      const dialer = await peer({ quic: dialOver === 'quic' })
      const via = `${relay.addrs[dialOver]}/p2p-circuit/p2p/${reserved.peerId}`
      assert.equal(await echoThrough(dialer, via, 50000), 50000, `${dialOver} -> ${reserveOver}`)
      assert.ok(await relay.waitForLog(`relay circuit ${dialer.peerId} -> ${reserved.peerId}`))
      const relayed = dialer.getConnections(relay.peerId)[0]
      assert.match(relayed.remoteAddr.toString(), dialOver === 'quic' ? /quic-v1/ : /\/tcp\//)
    }
  })
})

test('the data limit ends a circuit to a peer reserved over QUIC', TIMEOUT, async () => {
  const metricsPort = await freePort()
  await withRelay({ listen: ['tcp', 'quic'], args: ['--metrics-listen', `127.0.0.1:${metricsPort}`] }, async (relay, peer) => {
    const a = await peer({ quic: true, listen: [`${relay.addrs.quic}/p2p-circuit`] })
    const sink = await serveTestProtocols(a)
    const b = await peer()
    const viaTcp = multiaddr(`${relay.addrs.tcp}/p2p-circuit/p2p/${a.peerId}`)
    const stream = await b.dialProtocol(viaTcp, SINK, { runOnLimitedConnection: true })
    try {
      for (let offset = 0; offset < 256 * 1024; offset += 16384) {
        if (!stream.send(new Uint8Array(16384).fill(7))) await stream.onDrain()
      }
      await stream.close()
    } catch {
      // the circuit may be cut while we are still writing
    }
    assert.ok(await waitFor(() => sink.aborted || sink.ended), 'the sink stream ended')
    // A QUIC stream reset drops what was not yet sent on it, so A may see
    // less than reached the relay; never more than the limit.
    assert.ok(sink.received < 131072, `A received ${sink.received} bytes`)
    assert.ok(await waitFor(() => b.getConnections(a.peerId).length === 0), 'the relayed connection is gone')
    const metric = await scrape(metricsPort)
    assert.equal(metric('tarnwick_relay_p2p_circuits_ended_total{reason="data_limit"}'), 1)
  })
})

// 127.0.0.2 is no route's preferred source: the answers must still leave
// from it, or the peer drops them and never connects.
test('on a wildcard QUIC listener, the peer reached at any local address is answered from it, and identify and the reservation carry it', TIMEOUT, async () => {
  const port = await freePort()
  await withRelay({ listen: ['tcp'], args: ['--p2p-listen', `/ip4/0.0.0.0/udp/${port}/quic-v1`] }, async (relay, peer) => {
    assert.ok(await relay.waitForLog(`libp2p relay listening on /ip4/127.0.0.1/udp/${port}/quic-v1/p2p/${relay.peerId}`))
    for (const host of ['127.0.0.1', '127.0.0.2']) {
      const reached = `/ip4/${host}/udp/${port}/quic-v1`
      const client = await peer({ quic: true })
      const identified = new Promise(resolve => {
        client.addEventListener('peer:identify', event => resolve(event.detail), { once: true })
      })
      await client.dial(multiaddr(`${reached}/p2p/${relay.peerId}`), { signal: AbortSignal.timeout(10000) })
      const listen = (await identified).listenAddrs.map(a => a.toString())
      assert.equal(listen[0], reached, `listen addresses ${listen}`)
      assert.ok(!listen.some(a => a.includes('0.0.0.0')), `listen addresses ${listen}`)
      const reserved = await peer({ quic: true, listen: [`${reached}/p2p/${relay.peerId}/p2p-circuit`] })
      assert.ok(await waitFor(() => circuitAddress(reserved)))
      assert.ok(circuitAddress(reserved).toString().startsWith(`${reached}/p2p/${relay.peerId}/p2p-circuit`))
    }
  })
})
