// The relay's WebSocket and secure WebSocket listeners and its announce
// addresses, against real js-libp2p peers: reservations over each, a
// circuit between a WebSocket peer and a TCP peer, identify's listen and
// observed addresses, IPv6 on ::1, sockets that never finish their upgrade,
// and a certificate reload under open connections.
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { X509Certificate } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { after, test } from 'node:test'
import { connect as tlsConnect } from 'node:tls'
import { fileURLToPath } from 'node:url'
import { multiaddr } from '@multiformats/multiaddr'
import { freePort, scrapeMetrics as scrape, waitFor } from '../lib/relay.mjs'
import { circuitAddress, echoThrough, serveTestProtocols, stopLeftovers, withRelay } from '../lib/peers.mjs'

const TIMEOUT = { timeout: 120000 }
const here = fileURLToPath(new URL('.', import.meta.url))

after(stopLeftovers)

test('a WebSocket peer reserves, and a TCP peer reaches it through the circuit with data both ways', TIMEOUT, async () => {
  const metricsPort = await freePort()
  await withRelay({ listen: ['tcp', 'ws'], args: ['--metrics-listen', `127.0.0.1:${metricsPort}`] }, async (relay, peer) => {
    const browserLike = await peer({ websockets: true, listen: [`${relay.addrs.ws}/p2p-circuit`] })
    await serveTestProtocols(browserLike)
    assert.match(circuitAddress(browserLike).toString(), /\/tcp\/\d+\/ws\/p2p\/\w+\/p2p-circuit\//)
    const phone = await peer()
    const viaTcp = `${relay.addrs.tcp}/p2p-circuit/p2p/${browserLike.peerId}`
    assert.equal(await echoThrough(phone, viaTcp, 20000), 20000)
    assert.ok(await relay.waitForLog(`relay circuit ${phone.peerId} -> ${browserLike.peerId}`))

    const metric = await scrape(metricsPort)
    assert.equal(metric('tarnwick_relay_p2p_connections{transport="ws"}'), 1)
    assert.equal(metric('tarnwick_relay_p2p_connections{transport="tcp"}'), 1)
    assert.equal(metric('tarnwick_relay_p2p_connections{transport="wss"}'), 0)
  })
})

test('identify lists the announced addresses, the reservation carries them, observed is the real remote address', TIMEOUT, async () => {
  // Loopback addresses and a name from /etc/hosts: nothing a peer might dial
  // leaves the machine.
  const announced = ['/dns4/localhost/tcp/443/wss', '/ip4/127.0.0.9/tcp/4001']
  const args = announced.flatMap(a => ['--p2p-announce', a])
  await withRelay({ listen: ['tcp', 'ws'], args }, async (relay, peer) => {
    for (const [kind, source, observed] of [
      ['ws', undefined, /^\/ip4\/127\.0\.0\.1\/tcp\/\d+\/ws$/],
      ['tcp', '127.0.0.5', /^\/ip4\/127\.0\.0\.5\/tcp\/\d+$/]
    ]) {
      const client = await peer({ websockets: kind === 'ws', source })
      const identified = new Promise(resolve => {
        client.addEventListener('peer:identify', event => resolve(event.detail), { once: true })
      })
      await client.dial(multiaddr(relay.addrs[kind]))
      const result = await identified
      assert.deepEqual(result.listenAddrs.map(String).sort(), [...announced].sort(), kind)
      assert.match(result.observedAddr.toString(), observed, kind)
    }

    const reserved = await peer({ listen: [`${relay.addrs.tcp}/p2p-circuit`] })
    const addresses = reserved.getMultiaddrs().map(String)
    for (const a of announced) {
      assert.ok(addresses.includes(`${a}/p2p/${relay.peerId}/p2p-circuit/p2p/${reserved.peerId}`), addresses.join('\n'))
    }
  })
})

test('IPv6 on ::1: TCP and WebSocket peers reserve and reach each other', TIMEOUT, async () => {
  await withRelay({ listen: ['tcp6', 'ws6'] }, async (relay, peer) => {
    const browserLike = await peer({ websockets: true, listen: [`${relay.addrs.ws6}/p2p-circuit`] })
    await serveTestProtocols(browserLike)
    assert.match(circuitAddress(browserLike).toString(), /^\/ip6\/::1\/tcp\/\d+\/ws\//)
    const phone = await peer()
    const identified = new Promise(resolve => {
      phone.addEventListener('peer:identify', event => resolve(event.detail), { once: true })
    })
    assert.equal(await echoThrough(phone, `${relay.addrs.tcp6}/p2p-circuit/p2p/${browserLike.peerId}`, 5000), 5000)
    assert.match((await identified).observedAddr.toString(), /^\/ip6\/::1\/tcp\/\d+$/)
  })
})

// A TCP socket from `source` that, once connected, writes `bytes` (maybe
// none) and nothing more; `closed` tells whether the relay has closed it.
function stalledSocket (port, source, bytes) {
  return new Promise(resolve => {
    const socket = connect({ host: '127.0.0.1', port, localAddress: source })
    socket.on('error', () => {})
    socket.on('connect', () => {
      if (bytes) socket.write(bytes)
      resolve(socket)
    })
    socket.on('close', () => resolve(socket))
  })
}

test('silent and half-upgraded WebSocket sockets from one address do not keep a browser peer from another out', { timeout: 180000 }, async () => {
  await withRelay({ listen: ['ws'] }, async (relay, peer) => {
    const port = Number(relay.addrs.ws.split('/')[4])
    const halfUpgrade = 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
    const sockets = []
    for (let i = 0; i < 1000; i++) sockets.push(stalledSocket(port, '127.0.0.2'))
    for (let i = 0; i < 1000; i++) sockets.push(stalledSocket(port, '127.0.0.2', halfUpgrade))
    const held = await Promise.all(sockets)
    try {
      const fresh = await peer({ websockets: true })
      const started = performance.now()
      const identified = new Promise(resolve => {
        fresh.addEventListener('peer:identify', event => resolve(event.detail), { once: true })
      })
      await fresh.dial(multiaddr(relay.addrs.ws))
      assert.equal((await identified).peerId.toString(), relay.peerId)
      const took = performance.now() - started
      console.log(`fresh WebSocket peer: Noise, Yamux and identify in ${took.toFixed(1)} ms beside 2000 stalled sockets`)
      assert.ok(took < 10000, `took ${took} ms`)
      // Silent ones go after 5 s, half-upgraded ones at the 10 s set-up deadline.
      const open = () => held.filter(s => !s.closed).length
      assert.ok(await waitFor(() => open() === 0, { timeout: 30000, interval: 200 }), `${open()} still open`)
      assert.ok(relay.count('libp2p relay refused a connection from 127.0.0.2') <= 3, 'refusals are throttled')
    } finally {
      for (const s of held) s.destroy()
    }
  })
})

// A test CA, and server certificates it signs for 127.0.0.1, ::1 and localhost.
function testCa (dir) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' })
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=tarnwick interop test CA', '-keyout', 'ca.key', '-out', 'ca.pem')
  writeFileSync(join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n')
  const issue = (cert, key) => {
    openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=localhost',
      '-keyout', key, '-out', 'server.csr')
    openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial',
      String(Date.now()), '-days', '2', '-extfile', 'server.ext', '-out', cert)
    return new X509Certificate(readFileSync(join(dir, cert))).fingerprint256
  }
  return { ca: join(dir, 'ca.pem'), issue }
}

// The fingerprint of the certificate a new TLS connection to the port is given.
function servedCertificate (port, ca) {
  return new Promise((resolve, reject) => {
    const socket = tlsConnect({ host: '127.0.0.1', port, ca: readFileSync(ca), servername: 'localhost' }, () => {
      const fingerprint = socket.getPeerX509Certificate().fingerprint256
      socket.destroy()
      resolve(fingerprint)
    })
    socket.on('error', reject)
  })
}

// tls_peer.mjs in a child process that trusts the test CA.
function startTlsPeer (relayAddress, connections, ca) {
  const child = spawn(process.execPath, [...process.execArgv, join(here, '../lib/tls_peer.mjs'), relayAddress, String(connections)], {
    env: { ...process.env, NODE_EXTRA_CA_CERTS: ca },
    stdio: ['pipe', 'pipe', 'inherit']
  })
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]()
  const next = async () => JSON.parse((await lines.next()).value)
  return {
    ready: next(),
    check: async () => { child.stdin.write('check\n'); return await next() },
    stop: async () => {
      const exited = new Promise(resolve => child.once('exit', resolve))
      child.stdin.end()
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000)
      await exited
      clearTimeout(timer)
    }
  }
}

test('a reservation over secure WebSocket, and a certificate reload under 100 open connections drops none', { timeout: 180000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tarnwick-tls-'))
  try {
    const { ca, issue } = testCa(dir)
    const first = issue('cert.pem', 'key.pem')
    const args = ['--p2p-tls-cert', join(dir, 'cert.pem'), '--p2p-tls-key', join(dir, 'key.pem')]
    await withRelay({ listen: ['wss', 'tcp'], args }, async (relay, peer) => {
      const port = Number(relay.addrs.wss.split('/')[4])
      assert.equal(await servedCertificate(port, ca), first)
      const tlsPeer = startTlsPeer(relay.addrs.wss, 100, ca)
      try {
        const ready = await tlsPeer.ready
        assert.equal(ready.open, 100)
        assert.match(ready.circuit, /\/tcp\/\d+\/tls\/ws\/p2p\/\w+\/p2p-circuit\/p2p\/\w+$/)
        const phone = await peer()
        const peerId = ready.circuit.split('/').pop()
        assert.equal(typeof await phone.services.ping.ping(multiaddr(`${relay.addrs.tcp}/p2p-circuit/p2p/${peerId}`)), 'number')

        // As certbot's deploy hook does: new files in place, then SIGHUP.
        const second = issue('cert.pem', 'key.pem')
        assert.notEqual(second, first)
        relay.child.kill('SIGHUP')
        assert.ok(await relay.waitForLog(`libp2p TLS certificate reloaded from ${join(dir, 'cert.pem')}`))
        assert.equal(await servedCertificate(port, ca), second)
        assert.deepEqual(await tlsPeer.check(), { open: 100, answered: 100 })
        assert.equal(relay.exited, false)

        // A reload that fails keeps the certificate in use.
        writeFileSync(join(dir, 'key.pem'), 'not a key\n')
        relay.child.kill('SIGHUP')
        assert.ok(await relay.waitForLog('libp2p TLS certificate reload failed, the one in use stays: cannot read the TLS private key'))
        assert.equal(await servedCertificate(port, ca), second)
      } finally {
        await tlsPeer.stop()
      }
    })
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})
