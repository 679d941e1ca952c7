// The relay's stored identity (--p2p-identity) with js-libp2p: a key file
// that js-libp2p wrote is the relay's identity, and a peer that pinned the
// relay's address (with its PeerId) reaches it again after a restart.
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, test } from 'node:test'
import { generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { Relay, freePort } from '../lib/relay.mjs'
import { createPeer, stopLeftovers } from '../lib/peers.mjs'

const TIMEOUT = { timeout: 60000 }

after(stopLeftovers)

// A relay on the given ports with the identity file `key`; ready() waits
// until it listens.
async function relayWith ({ p2pPort, httpPort, key }) {
  return await new Relay({ p2pPort, httpPort, args: ['--p2p-identity', key] }).ready()
}

// Ends the relay as a service manager would; its exit code.
async function terminate (relay) {
  const exited = new Promise(resolve => relay.child.once('exit', code => resolve(code)))
  relay.child.kill('SIGTERM')
  const code = await exited
  rmSync(relay.dir, { recursive: true, force: true })
  return code
}

test('a key file written by js-libp2p is the relay identity', TIMEOUT, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tarnwick-identity-'))
  try {
    const key = await generateKeyPair('Ed25519')
    const file = join(dir, 'p2p_identity')
    writeFileSync(file, privateKeyToProtobuf(key), { mode: 0o600 })
    const relay = await relayWith({ p2pPort: await freePort(), httpPort: await freePort(), key: file })
    try {
      assert.equal(relay.peerId, peerIdFromPrivateKey(key).toString())
      assert.equal(relay.count(`libp2p identity read from ${file}`), 1)
    } finally {
      await relay.stop()
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})

test('a key file the relay wrote reads back in js-libp2p as the same PeerId', TIMEOUT, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tarnwick-identity-'))
  try {
    const file = join(dir, 'p2p_identity')
    const relay = await relayWith({ p2pPort: await freePort(), httpPort: await freePort(), key: file })
    try {
      assert.equal(statSync(file).mode & 0o777, 0o600)
      const key = privateKeyFromProtobuf(readFileSync(file))
      assert.equal(key.type, 'Ed25519')
      assert.equal(peerIdFromPrivateKey(key).toString(), relay.peerId)
    } finally {
      await relay.stop()
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})

test('a peer that pinned the relay address reaches it again after a restart', TIMEOUT, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tarnwick-identity-'))
  const peer = await createPeer()
  try {
    const file = join(dir, 'p2p_identity')
    const ports = { p2pPort: await freePort(), httpPort: await freePort(), key: file }
    const first = await relayWith(ports)
    const pinned = multiaddr(first.multiaddr)
    assert.equal(pinned.toString(), `/ip4/127.0.0.1/tcp/${ports.p2pPort}/p2p/${first.peerId}`)
    assert.equal(typeof await peer.services.ping.ping(pinned), 'number')
    assert.equal(await terminate(first), 0, 'SIGTERM ends the relay with status 0')

    const second = await relayWith(ports)
    try {
      assert.equal(second.peerId, first.peerId)
      assert.equal(typeof await peer.services.ping.ping(pinned), 'number', 'the pinned address works again')
    } finally {
      assert.equal(await terminate(second), 0)
    }

    // The same address with another identity behind it is refused by the
    // peer's handshake: the pin is what carried the first restart.
    rmSync(file)
    const stranger = await relayWith(ports)
    try {
      assert.notEqual(stranger.peerId, first.peerId)
      await assert.rejects(peer.services.ping.ping(pinned))
    } finally {
      await stranger.stop()
    }
  } finally {
    await peer.stop()
    rmSync(dir, { recursive: true, force: true })
  }
})
