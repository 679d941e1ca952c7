// The relay node's metrics, scraped from --metrics-listen before and after
// real js-libp2p peers reserve, open a circuit, carry data and close it, and
// after a refused CONNECT: the counters move exactly, and no label value
// holds a peer id.
import assert from 'node:assert/strict'
import { after, test } from 'node:test'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { freePort, waitFor } from '../lib/relay.mjs'
import { ECHO, SINK, circuitAddress, serveTestProtocols, stopLeftovers, withRelay } from '../lib/peers.mjs'

const TIMEOUT = { timeout: 60000 }

after(stopLeftovers)

// Sample lines of the text format: 'name{labels}' -> value.
async function scrape (port) {
  const reply = await fetch(`http://127.0.0.1:${port}/metrics`)
  assert.equal(reply.status, 200)
  assert.equal(reply.headers.get('content-type'), 'text/plain; version=0.0.4; charset=utf-8')
  const text = await reply.text()
  const samples = new Map()
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue
    const match = line.match(/^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{[^}]*\})?) (\S+)$/)
    assert.ok(match, `a sample line: ${line}`)
    samples.set(match[1], Number(match[2]))
  }
  return { text, get: name => samples.get(name) ?? 0 }
}

test('a reservation, a circuit and a refused CONNECT move the p2p metrics exactly', TIMEOUT, async () => {
  const metricsPort = await freePort()
  await withRelay({ args: ['--metrics-listen', `127.0.0.1:${metricsPort}`] }, async (relay, peer) => {
    assert.ok(await relay.waitForLog(`metrics listening on 127.0.0.1:${metricsPort}`))
    const before = await scrape(metricsPort)
    assert.equal(before.get('tarnwick_relay_p2p_connections{transport="tcp"}'), 0)
    assert.equal(before.get('tarnwick_relay_p2p_reservations'), 0)

    const a = await peer({ listen: [`${relay.multiaddr}/p2p-circuit`] })
    await serveTestProtocols(a)
    assert.ok(circuitAddress(a), 'A is reachable through the relay')
    const b = await peer()
    const stream = await b.dialProtocol(circuitAddress(a), ECHO, { runOnLimitedConnection: true })
    const message = Buffer.alloc(1000, 7)
    stream.send(message)
    let echoed = 0
    for await (const chunk of stream) {
      echoed += chunk.byteLength
      if (echoed >= message.byteLength) break
    }
    assert.equal(echoed, message.byteLength)

    const open = await scrape(metricsPort)
    assert.equal(open.get('tarnwick_relay_p2p_connections{transport="tcp"}'), 2)
    assert.equal(open.get('tarnwick_relay_p2p_connections_opened_total{transport="tcp"}'), 2)
    assert.equal(open.get('tarnwick_relay_p2p_reservations'), 1)
    assert.equal(open.get('tarnwick_relay_p2p_reservations_total{outcome="accepted"}'), 1)
    assert.equal(open.get('tarnwick_relay_p2p_circuits'), 1)
    assert.equal(open.get('tarnwick_relay_p2p_circuits_opened_total'), 1)

    // B's relayed connection closed: the circuit ends, its bytes counted (at
    // least the 1000 each way, plus Noise and Yamux over the circuit).
    await b.hangUp(a.peerId)
    const ended = await waitFor(async () => {
      const s = await scrape(metricsPort)
      return s.get('tarnwick_relay_p2p_circuits') === 0 ? s : undefined
    })
    assert.ok(ended, 'the circuit ended')
    const endings = ['closed', 'reset', 'duration_limit', 'data_limit']
      .map(reason => ended.get(`tarnwick_relay_p2p_circuits_ended_total{reason="${reason}"}`))
    assert.equal(endings.reduce((x, y) => x + y, 0), 1, `one ending: ${endings}`)
    assert.equal(ended.get('tarnwick_relay_p2p_circuits_ended_total{reason="duration_limit"}'), 0)
    assert.equal(ended.get('tarnwick_relay_p2p_circuits_ended_total{reason="data_limit"}'), 0)
    const relayed = ended.get('tarnwick_relay_p2p_relayed_bytes_total')
    assert.ok(relayed >= 2000 && relayed < 131072, `relayed ${relayed} bytes`)

    // CONNECT to a peer holding no reservation: refused for that reason.
    const stranger = peerIdFromPrivateKey(await generateKeyPair('Ed25519'))
    await assert.rejects(b.dial(multiaddr(`${relay.multiaddr}/p2p-circuit/p2p/${stranger}`)))
    const refused = await scrape(metricsPort)
    assert.equal(refused.get('tarnwick_relay_p2p_circuits_refused_total{reason="no_reservation"}'), 1)
    assert.equal(refused.get('tarnwick_relay_p2p_circuits_opened_total'), 1)

    // Peer ids never appear, in labels or anywhere else.
    for (const id of [relay.peerId, a.peerId.toString(), b.peerId.toString(), stranger.toString()]) {
      assert.ok(!refused.text.includes(id), `no ${id} in the metrics`)
    }
  })
})

test('a circuit cut by the data limit ends for that reason, its bytes counted up to the limit', TIMEOUT, async () => {
  const metricsPort = await freePort()
  await withRelay({ args: ['--metrics-listen', `127.0.0.1:${metricsPort}`] }, async (relay, peer) => {
    assert.ok(await relay.waitForLog(`metrics listening on 127.0.0.1:${metricsPort}`))
    const a = await peer({ listen: [`${relay.multiaddr}/p2p-circuit`] })
    const sink = await serveTestProtocols(a)
    const b = await peer()
    const stream = await b.dialProtocol(circuitAddress(a), SINK, { runOnLimitedConnection: true })
    try {
      const bytes = Buffer.alloc(256 * 1024, 7)
      for (let offset = 0; offset < bytes.byteLength; offset += 16384) {
        if (!stream.send(bytes.subarray(offset, offset + 16384))) await stream.onDrain()
      }
      await stream.close()
    } catch {
      // the circuit may be cut while we are still writing
    }
    assert.ok(await waitFor(() => sink.aborted || sink.ended), 'the sink stream ended')
    const ended = await waitFor(async () => {
      const s = await scrape(metricsPort)
      return s.get('tarnwick_relay_p2p_circuits') === 0 && s.get('tarnwick_relay_p2p_circuits_opened_total') === 1
        ? s
        : undefined
    })
    assert.ok(ended, 'the circuit ended')
    assert.equal(ended.get('tarnwick_relay_p2p_circuits_ended_total{reason="data_limit"}'), 1)
    assert.equal(ended.get('tarnwick_relay_p2p_circuits_ended_total{reason="closed"}'), 0)
    assert.equal(ended.get('tarnwick_relay_p2p_circuits_ended_total{reason="reset"}'), 0)
    // The limit is 128 KiB for both directions together, relayed to the byte.
    assert.equal(ended.get('tarnwick_relay_p2p_relayed_bytes_total'), 131072)
  })
})
