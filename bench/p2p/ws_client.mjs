// js-libp2p's WebSocket transport for the benchmark's clients, dialling from a
// chosen source address: the transport's own dials use the global WebSocket,
// which cannot pick one, so this one dials with the `ws` package's (and
// trusts `ca`, a PEM buffer, for wss).
import { WsWebSocket, multiaddrToUri, webSockets } from './deps.mjs'

export function webSocketsFrom (source, ca) {
  return (components) => {
    const transport = webSockets()(components)
    transport._connect = async (address, options) => {
      const socket = new WsWebSocket(multiaddrToUri(address), { localAddress: source, ca })
      socket.binaryType = 'arraybuffer'
      await new Promise((resolve, reject) => {
        socket.once('open', resolve)
        socket.once('error', reject)
        options?.signal?.addEventListener('abort', () => { socket.terminate(); reject(new Error('aborted')) }, { once: true })
      })
      return socket
    }
    return transport
  }
}

// Lets such a client dial the relay's loopback WebSocket address.
export const ALLOW_LOOPBACK = { connectionGater: { denyDialMultiaddr: () => false } }
