// A js-libp2p peer on secure WebSocket, run as a child process: the global
// WebSocket trusts only the CAs known when the process starts, so the test's
// own CA comes in through NODE_EXTRA_CA_CERTS (see startTlsPeer).
//
//   node tls_peer.mjs <relay /tls/ws address with /p2p> <connections>
//
// Reserves a slot on the relay over secure WebSocket, opens more
// connections to it until it holds <connections>, then prints one JSON line
// {"circuit": <its circuit address>, "open": <connections open>}. For each
// line "check" on standard input it pings the relay on every connection and
// prints {"open": n, "answered": n}. It ends when standard input closes.
import { createInterface } from 'node:readline'
import { multiaddr } from '@multiformats/multiaddr'
import { circuitAddress, createPeer } from './peers.mjs'

const [relayAddress, wanted] = process.argv.slice(2)
const relay = multiaddr(relayAddress)
const node = await createPeer({ listen: [`${relayAddress}/p2p-circuit`], websockets: true })
const relayId = relayAddress.split('/').pop()
const toRelay = () => node.getConnections().filter(c => c.remotePeer.toString() === relayId && c.status === 'open')
while (toRelay().length < Number(wanted)) await node.dial(relay, { force: true })
console.log(JSON.stringify({ circuit: circuitAddress(node)?.toString(), open: toRelay().length }))

// One ping on a connection: 32 bytes out, the same 32 back.
async function pingOn (connection) {
  try {
    const stream = await connection.newStream('/ipfs/ping/1.0.0')
    const bytes = crypto.getRandomValues(new Uint8Array(32))
    stream.send(bytes)
    const got = []
    for await (const chunk of stream) {
      got.push(...(chunk.subarray ? chunk.subarray() : chunk))
      if (got.length >= 32) break
    }
    await stream.close()
    return got.length === 32 && got.every((b, i) => b === bytes[i])
  } catch {
    return false
  }
}

const lines = createInterface({ input: process.stdin })
for await (const line of lines) {
  if (line !== 'check') continue
  const open = toRelay()
  const answers = await Promise.all(open.map(pingOn))
  console.log(JSON.stringify({ open: open.length, answered: answers.filter(Boolean).length }))
}
await node.stop()
process.exit(0)
