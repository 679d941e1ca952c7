// The pinned js-libp2p packages of the interop tests, reached by relative
// path so the benchmark installs nothing of its own (bare names would be
// looked up from bench/, where there is no node_modules).
import { createRequire } from 'node:module'

const modules = new URL('../../tests/interop/node_modules/', import.meta.url)
const entry = (name) => new URL(`${name}/dist/src/index.js`, modules).href

export const { noise } = await import(entry('@chainsafe/libp2p-noise'))
export const { yamux } = await import(entry('@chainsafe/libp2p-yamux'))
export const { circuitRelayServer, circuitRelayTransport } = await import(entry('@libp2p/circuit-relay-v2'))
export const { identify, identifyPush } = await import(entry('@libp2p/identify'))
export const { ping } = await import(entry('@libp2p/ping'))
export const { tcp } = await import(entry('@libp2p/tcp'))
export const { createLibp2p } = await import(entry('libp2p'))
export const { multiaddr } = await import(entry('@multiformats/multiaddr'))
export const { webSockets } = await import(entry('@libp2p/websockets'))
export const { quic } = await import(entry('@chainsafe/libp2p-quic'))
export const { multiaddrToUri } = await import(entry('@multiformats/multiaddr-to-uri'))
// The `ws` package's client (CommonJS), which can pick its source address.
export const WsWebSocket = createRequire(new URL('package.json', modules))('ws')
