// The js-libp2p node of the browser test's page, bundled by esbuild
// (test/browser.test.mjs) and driven by Playwright through window.tarnwick.
//
// WebRTC is kept to the test's own network: no STUN or TURN server, and
// only ICE candidates on the one address the test names are taken from the
// other side (in the SDP or trickled), so that connectivity checks go
// nowhere else.
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { webRTC } from '@libp2p/webrtc'
import { webSockets } from '@libp2p/websockets'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const ECHO = '/tarnwick-test/echo/1.0.0'
let allowedCandidate  // the only address ICE may check
let node

// "candidate:<foundation> <component> <transport> <priority> <address> ..."
const candidateAddress = text => text.replace(/^a=/, '').split(' ')[4]

const { addIceCandidate, setRemoteDescription } = RTCPeerConnection.prototype
RTCPeerConnection.prototype.addIceCandidate = function (candidate, ...rest) {
  if (candidate?.candidate && candidateAddress(candidate.candidate) !== allowedCandidate) return Promise.resolve()
  return addIceCandidate.call(this, candidate, ...rest)
}
RTCPeerConnection.prototype.setRemoteDescription = function (description, ...rest) {
  if (description?.sdp === undefined) return setRemoteDescription.call(this, description, ...rest)
  const sdp = description.sdp.split('\r\n')
    .filter(line => !line.startsWith('a=candidate:') || candidateAddress(line) === allowedCandidate).join('\r\n')
  return setRemoteDescription.call(this, { type: description.type, sdp }, ...rest)
}

// Starts the page's node, reserving a slot on the relay (its WebSocket
// address) and listening for WebRTC on `candidate`, the page's own address;
// answers ECHO on any connection.
async function start (relay, candidate) {
  allowedCandidate = candidate
  node = await createLibp2p({
    addresses: { listen: [`${relay}/p2p-circuit`, '/webrtc'] },
    transports: [webSockets(), webRTC({ rtcConfiguration: { iceServers: [] } }), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    // Loopback addresses are dialled here, as they are what the test serves.
    connectionGater: { denyDialMultiaddr: () => false },
    services: { identify: identify(), ping: ping() }
  })
  await node.handle(ECHO, async (stream) => {
    for await (const chunk of stream) stream.send(chunk.subarray ? chunk.subarray() : chunk)
    await stream.close()
  }, { runOnLimitedConnection: true })
  return { peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) }
}

// Dials the address, sends `size` bytes on ECHO and reads them back; says
// what the connection was.
async function echo (address, size) {
  const connection = await node.dial(multiaddr(address))
  const stream = await connection.newStream(ECHO, { runOnLimitedConnection: true })
  const sent = new Uint8Array(size).fill(9)
  for (let offset = 0; offset < size; offset += 16384) {
    if (!stream.send(sent.subarray(offset, offset + 16384))) await stream.onDrain()
  }
  let echoed = 0
  for await (const chunk of stream) {
    echoed += chunk.byteLength
    if (echoed >= size) break
  }
  await stream.close()
  return { echoed, remoteAddr: connection.remoteAddr.toString(), limited: connection.limits !== undefined }
}

window.tarnwick = { start, echo }
