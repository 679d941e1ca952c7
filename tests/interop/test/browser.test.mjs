// The relay as browsers use it: Debian's headless Chromium, driven by
// Playwright, runs a page bundled from js-libp2p (browser/page.mjs). The
// page's node reserves on the relay over WebSocket, a Node.js peer on TCP
// reaches it through the circuit, and a second page reaches the first
// through the relay and upgrades to a direct WebRTC connection.
//
// Chromium gathers no ICE candidate on loopback (not even with
// --allow-loopback-in-peer-connection, nor in a namespace with loopback
// alone), so it runs in a network namespace the test makes: a veth pair
// whose far end is the browser's address (its only ICE candidate), and a
// default route into the namespace's own loopback, so that nothing can leave
// it. The relay's WebSocket listener and the page's server are on the near
// end; everything else stays on loopback. Making it needs root.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { build } from 'esbuild'
import { chromium } from 'playwright-core'
import { echoThrough, stopLeftovers, withRelay } from '../lib/peers.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const CHROMIUM = process.env.TARNWICK_CHROMIUM ?? '/usr/bin/chromium'
// A closed network: nothing of Chromium's own that calls out. WebRTC shows
// its real addresses rather than mDNS names (which would need multicast).
const FLAGS = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns']
const asRoot = process.getuid?.() === 0

after(stopLeftovers)

// The namespace Chromium runs in, its veth pair (10.213.N.1 here, 10.213.N.2
// there), and an executable that starts Chromium inside it.
function browserNamespace (dir) {
  const n = 20 + (process.pid % 200)
  const name = `tarnwick-browser-${process.pid}`
  const near = `twb${process.pid}`.slice(0, 15)
  const ip = (...args) => execFileSync('ip', args, { stdio: 'pipe' })
  ip('netns', 'add', name)
  const space = {
    host: `10.213.${n}.1`,
    browser: `10.213.${n}.2`,
    close: () => { try { ip('netns', 'del', name) } catch {} }
  }
  try {
    ip('link', 'add', near, 'type', 'veth', 'peer', 'name', 'twb0', 'netns', name)
    ip('addr', 'add', `${space.host}/30`, 'dev', near)
    ip('link', 'set', near, 'up')
    ip('-n', name, 'addr', 'add', `${space.browser}/30`, 'dev', 'twb0')
    ip('-n', name, 'link', 'set', 'twb0', 'up')
    ip('-n', name, 'link', 'set', 'lo', 'up')
    // Chromium offers candidates only with a default route.
    ip('-n', name, 'route', 'add', 'default', 'dev', 'lo')
  } catch (e) {
    space.close()
    throw e
  }
  space.chromium = join(dir, 'chromium-in-namespace')
  writeFileSync(space.chromium, `#!/bin/sh\nexec ip netns exec ${name} ${CHROMIUM} "$@"\n`)
  chmodSync(space.chromium, 0o755)
  return space
}

// The page and its bundle, served on a free port of `host` until close().
async function servePage (dir, host) {
  await build({
    entryPoints: [join(here, '../browser/page.mjs')],
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: 'es2022',
    outfile: join(dir, 'page.js'),
    logLevel: 'error'
  })
  writeFileSync(join(dir, 'index.html'), '<!doctype html><meta charset="utf-8"><script type="module" src="page.js"></script>\n')
  const files = { '/': ['index.html', 'text/html'], '/page.js': ['page.js', 'text/javascript'] }
  const server = createServer((req, res) => {
    const file = files[req.url]
    if (!file) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'content-type': file[1] }).end(readFileSync(join(dir, file[0])))
  })
  await new Promise(resolve => server.listen(0, host, resolve))
  return {
    url: `http://${host}:${server.address().port}/`,
    close: () => new Promise(resolve => server.close(resolve))
  }
}

test('browser nodes reserve over WebSocket, are reached by a TCP peer, and reach each other over WebRTC', {
  timeout: 180000,
  skip: !existsSync(CHROMIUM)
    ? `no Chromium at ${CHROMIUM} (scripts/setup.sh --test installs it)`
    : !asRoot ? 'the browser\'s network namespace needs root' : false
}, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tarnwick-browser-'))
  const space = browserNamespace(dir)
  let page, browser
  try {
    page = await servePage(dir, space.host)
    browser = await chromium.launch({
      executablePath: space.chromium,
      headless: true,
      chromiumSandbox: !asRoot,
      args: asRoot ? [...FLAGS, '--no-sandbox'] : FLAGS
    })
    await withRelay({ listen: ['tcp', `ws@${space.host}`] }, async (relay, peer) => {
      const open = async () => {
        const tab = await browser.newPage()
        tab.on('pageerror', error => console.log(`page error: ${error.message}`))
        await tab.goto(page.url)
        await tab.waitForFunction(() => window.tarnwick !== undefined)
        const started = await tab.evaluate(([address, candidate]) => window.tarnwick.start(address, candidate),
          [relay.addrs.ws, space.browser])
        return { tab, ...started }
      }
      const first = await open()
      assert.ok(first.addrs.some(a => a.startsWith(`${relay.addrs.ws}/p2p-circuit/p2p/`)), first.addrs.join('\n'))
      const webrtcAddress = first.addrs.find(a => a.startsWith(`${relay.addrs.ws}/p2p-circuit/webrtc/p2p/`))
      assert.ok(webrtcAddress, first.addrs.join('\n'))
      assert.ok(await relay.waitForLog(`relay reservation accepted for peer ${first.peerId}`))

      // A Node.js peer on TCP, through the circuit.
      const phone = await peer()
      assert.equal(await echoThrough(phone, `${relay.addrs.tcp}/p2p-circuit/p2p/${first.peerId}`, 20000), 20000)

      // A second browser node: signalling through the relay, then WebRTC.
      // More than a circuit may carry (128 KiB), so only a direct connection
      // gets it all back.
      const second = await open()
      const size = 300000
      const direct = await second.tab.evaluate(([address, n]) => window.tarnwick.echo(address, n), [webrtcAddress, size])
      assert.equal(direct.echoed, size)
      assert.equal(direct.limited, false)
      assert.match(direct.remoteAddr, /\/webrtc\/p2p\//)
      assert.ok(relay.output.includes(`relay circuit ${second.peerId} -> ${first.peerId}`), 'signalling went through the relay')
    })
  } finally {
    await browser?.close()
    await page?.close()
    space.close()
    rmSync(dir, { recursive: true, force: true })
  }
})
