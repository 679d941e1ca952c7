// Abuse of the HTTP port, measured from the outside.
//
//   node abuse.mjs latency --port P --idle N --trickle N
//     /health from a fresh address, first on a quiet relay (the anchor), then
//     while N idle sockets and N trickling clients (half sending a request
//     header a byte a second, half a body) are connected from many other
//     loopback addresses. Prints JSON: latencies in ms.
//   node abuse.mjs memory --port P --pid PID --pullers N --pushes N --push-mib M
//     fills a vault, then N pulls of it that never read their answer and N
//     unauthenticated pushes of M MiB at once; samples the relay's RSS.
//     Prints JSON: baseline, peak RSS and how the requests were answered.
//   node abuse.mjs stateless --port P --pid PID --pullers N --push-mib M
//     (relay in stateless mode) N pulls wait on one vault, one push of M MiB
//     reaches them all; samples the relay's RSS. Prints JSON.
//   node abuse.mjs bodies --port P --pid PID --budget BYTES [--large N --small N]
//     from one address, one after the other, N unauthenticated pushes each
//     declaring 80 MiB and sending 41 MiB of a JSON string (each then holds
//     a 64 MiB buffer) to fill 90% of the budget, then N smaller ones (1 MiB
//     declared, 600 KiB sent) for 1.25 times the rest, all then silent.
//     Meanwhile a client of another address asks for /health, pushes and
//     pulls its 2 MB vault, 20 rounds; then how long the silent bodies were
//     held. Prints JSON.
//   node abuse.mjs storage --port P --seconds S --workers N
//     one address (N connections at once, for S seconds) registers vault
//     after vault and fills each with 1 MiB pushes; another address pulls
//     its 2 MB vault, pushes one op and asks /health, 20 rounds on the quiet
//     relay and 20 during the attack. Prints JSON: the attacker's answers
//     and stored bytes, the other client's statuses and latencies in ms.
//   node abuse.mjs pulls --port P --pid PID --log FILE --pullers N
//     fills a vault to the quota with bytes of 255 (the largest answer a byte
//     makes), then N pulls of it at once, each reading its answer; the
//     relay's peak RSS over its idle size (VmHWM, reset before), the answers
//     by status and how many answers the relay built (its log). Prints JSON.
//   node abuse.mjs fanout --port P --pid PID --pullers N --push-mib M
//     (stateless) N pulls wait on one vault, one push of M MiB reaches them
//     all, each reads its answer; peak RSS over idle and the statuses.
//   node abuse.mjs doomed --port P --pid PID --log FILE --pullers N
//     N pulls of a full vault at once, then one more from another address:
//     how long that one waited for its answer, and how many answers were
//     built for the N. Prints JSON.
//   node abuse.mjs descriptors --port P --silent N --addresses A
//     (relay held to a small open-file limit) N silent sockets from A
//     addresses, each one the relay closes connected again; a fresh address
//     pulls its 2 MB vault, pushes one op and asks /health, 20 rounds on the
//     quiet relay and 20 during the attack, each request given 5 s. Prints
//     JSON: the fresh client's statuses and latencies in ms (p50/p90/max),
//     and how many silent sockets the relay closed meanwhile.
import net from 'node:net'
import fs from 'node:fs'

const args = Object.fromEntries(process.argv.slice(3).reduce((pairs, a, i, all) =>
  a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs, []))
const port = Number(args.port)
const VAULT = '6b1f0c2e-4a7d-4e9b-8c3f-2d5e7a9b1c40'
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// A loopback source address per block of connections, so that no one address
// passes the per-address limit.
const source = (block, i) => `127.${block}.${Math.floor(i / 200) + 1}.1`

function connect (localAddress) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress })
    s.once('connect', () => resolve(s))
    s.once('error', reject)
  })
}

// One request on a fresh connection; the whole answer and the time it took
// (given up as { error: 'timeout' } after timeoutMs, when set).
function request (raw, localAddress = '127.0.3.1', { read = true, timeoutMs = 0 } = {}) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint()
    const s = net.connect({ port, host: '127.0.0.1', localAddress })
    const chunks = []
    if (timeoutMs) {
      const timer = setTimeout(() => { s.destroy(); resolve({ error: 'timeout', ms: timeoutMs, text: '' }) }, timeoutMs)
      s.once('close', () => clearTimeout(timer))
    }
    s.once('connect', () => { s.write(raw); if (!read) { s.pause(); resolve({ socket: s }) } })
    s.on('data', (d) => chunks.push(d))
    s.once('error', (e) => (read ? resolve({ error: e.code, ms: 0, text: '' }) : reject(e)))
    s.once('end', () => {
      const text = Buffer.concat(chunks).toString('latin1')
      resolve({ ms: Number(process.hrtime.bigint() - started) / 1e6, status: Number(text.slice(9, 12)), text })
    })
  })
}

const health = () => request('GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')

async function timings (n) {
  const ms = []
  for (let i = 0; i < n; ++i) {
    const r = await health()
    if (r.status !== 200) throw new Error(`health answered ${r.status ?? r.error}`)
    ms.push(r.ms)
    await sleep(100)
  }
  ms.sort((a, b) => a - b)
  return { median: ms[Math.floor(n / 2)], max: ms[n - 1] }
}

async function latency () {
  const idleCount = Number(args.idle ?? 5000)
  const trickleCount = Number(args.trickle ?? 1000)
  const quiet = await timings(20)
  const sockets = []
  for (let i = 0; i < idleCount; i += 100) {
    const batch = []
    for (let j = i; j < Math.min(i + 100, idleCount); ++j) batch.push(connect(source(1, j)))
    sockets.push(...await Promise.all(batch))
  }
  const trickling = []
  for (let i = 0; i < trickleCount; ++i) {
    const s = await connect(source(2, i))
    // Odd ones drip a request header, even ones send a header at once and drip its body.
    if (i % 2 === 0) s.write(`POST /vault/${VAULT}/ops HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n`)
    const text = i % 2 ? 'GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ' + 'a'.repeat(4000) + '\r\n\r\n' : ' '.repeat(100000)
    trickling.push({ s, text, at: 0 })
    s.on('error', () => {})
  }
  const drip = setInterval(() => {
    for (const t of trickling) {
      if (t.at < t.text.length && !t.s.destroyed) t.s.write(t.text[t.at++])
    }
  }, 1000)
  await sleep(3000)
  const loaded = await timings(20)
  const stillOpen = sockets.filter((s) => !s.destroyed).length
  clearInterval(drip)
  for (const s of sockets) s.destroy()
  for (const t of trickling) t.s.destroy()
  console.log(JSON.stringify({ idle: idleCount, trickle: trickleCount, idle_still_open: stillOpen, quiet, loaded }))
}

function statusKiB (pid, field) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'latin1')
  return Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)[1])
}

const rssKiB = (pid) => statusKiB(pid, 'VmRSS')

const auth = (token) => `x-tarnwick-protocol: 3\r\nAuthorization: Bearer ${token}\r\n`
const AUTH = auth('bench-token')

async function register () {
  const reg = await request(`POST /vault/${VAULT}/register HTTP/1.1\r\nHost: x\r\n${AUTH}Content-Length: 0\r\nConnection: close\r\n\r\n`)
  if (reg.status !== 200) throw new Error(`register answered ${reg.status}`)
}

// Registers the vault and fills it with `ops` ops of 500,000 bytes of `byte`;
// the default 20 reach the quota (255 makes the largest answer, 40 MB).
async function fillVault (byte, ops = 20) {
  await register()
  const payload = '[' + Array(500000).fill(String(byte)).join(',') + ']'
  for (let seq = 1; seq <= ops; ++seq) {
    const body = `{"ops":[{"device_id":"bench","seq":${seq},"payload":${payload}}]}`
    const r = await request(`POST /vault/${VAULT}/ops HTTP/1.1\r\nHost: x\r\n${AUTH}Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`)
    if (r.status !== 200) throw new Error(`fill push answered ${r.status}: ${r.text.slice(0, 200)}`)
  }
}

async function memory () {
  const pid = Number(args.pid)
  const pullers = Number(args.pullers ?? 20)
  const pushes = Number(args.pushes ?? 8)
  const pushBytes = Number(args['push-mib'] ?? 80) * 1024 * 1024 - 4096
  await fillVault(7)
  const baseline = rssKiB(pid)
  let peak = baseline
  const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(pid)) }, 20)

  const stalled = []
  for (let i = 0; i < pullers; ++i) {
    stalled.push((await request(`GET /vault/${VAULT}/ops HTTP/1.1\r\nHost: x\r\n${AUTH}\r\n`, source(4, i * 200), { read: false })).socket)
  }
  // Unauthenticated pushes, sent as fast as the relay takes them.
  const head = `POST /vault/${VAULT}/ops HTTP/1.1\r\nHost: x\r\nx-tarnwick-protocol: 3\r\nContent-Type: application/json\r\nContent-Length: `
  const prefix = '{"ops":[{"device_id":"d","seq":1,"payload":"'
  const suffix = '"}]}'
  const filler = Buffer.alloc(pushBytes - prefix.length - suffix.length, 'A')
  const pushed = await Promise.all(Array.from({ length: pushes }, (_, i) => new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress: source(5, i * 200) })
    const chunks = []
    s.on('data', (d) => chunks.push(d))
    s.on('error', () => {})
    s.once('connect', () => {
      s.write(head + pushBytes + '\r\nConnection: close\r\n\r\n' + prefix)
      s.write(filler)
      s.write(suffix)
    })
    s.once('close', () => resolve(Number(Buffer.concat(chunks).toString('latin1').slice(9, 12)) || 'closed'))
  })))
  await sleep(1000)
  clearInterval(sampler)
  const during = rssKiB(pid)
  for (const s of stalled) s.destroy()
  const answers = {}
  for (const status of pushed) answers[status] = (answers[status] ?? 0) + 1
  console.log(JSON.stringify({ pullers, pushes, push_mib: pushBytes / 1048576, baseline_mib: baseline / 1024, peak_mib: peak / 1024, end_mib: during / 1024, push_answers: answers }))
}

async function stateless () {
  const pid = Number(args.pid)
  const pullers = Number(args.pullers ?? 8)
  const payloadBytes = Number(args['push-mib'] ?? 20) * 1024 * 1024
  await register()
  const baseline = rssKiB(pid)
  let peak = baseline
  const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(pid)) }, 10)
  const pulls = Array.from({ length: pullers }, (_, i) =>
    request(`GET /vault/${VAULT}/ops?wait_ms=30000 HTTP/1.1\r\nHost: x\r\n${AUTH}Connection: close\r\n\r\n`, source(6, i * 200)))
  await sleep(500)
  const body = `{"ops":[{"device_id":"d","seq":1,"payload":"${'A'.repeat(payloadBytes)}"}]}`
  const push = await request(`POST /vault/${VAULT}/ops HTTP/1.1\r\nHost: x\r\n${AUTH}Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`)
  const answers = await Promise.all(pulls)
  await sleep(200)
  clearInterval(sampler)
  const sizes = answers.map((a) => a.text.length)
  console.log(JSON.stringify({ pullers, push_mib: payloadBytes / 1048576, push_status: push.status, pull_statuses: answers.map((a) => a.status), answer_mib: Math.min(...sizes) / 1048576, baseline_mib: baseline / 1024, peak_mib: peak / 1024 }))
}

// One unauthenticated push from `localAddress` that declares `declared`
// bytes, sends `sent` of them and falls silent; resolves when written, and
// its `answer` once the relay closes the connection.
function stalledBody (localAddress, declared, sent, filler) {
  const head = `POST /vault/${VAULT}/ops HTTP/1.1\r\nHost: x\r\nx-tarnwick-protocol: 3\r\nContent-Type: application/json\r\nContent-Length: ${declared}\r\n\r\n{"ops":[{"device_id":"d","seq":1,"payload":"`
  const body = { sentAt: 0 }
  body.answer = new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress })
    const chunks = []
    s.on('data', (d) => chunks.push(d))
    s.on('error', () => {})
    s.once('connect', () => {
      s.write(head)
      s.write(filler.subarray(0, sent), () => { body.sentAt = performance.now() })
    })
    s.once('close', () => resolve({ status: Number(Buffer.concat(chunks).toString('latin1').slice(9, 12)) || 'closed', at: performance.now() }))
  })
  body.written = new Promise((resolve) => {
    const poll = setInterval(() => { if (body.sentAt) { clearInterval(poll); resolve() } }, 5)
    body.answer.then(() => { clearInterval(poll); resolve() })
  })
  return body
}

async function bodies () {
  const pid = Number(args.pid)
  const budget = Number(args.budget)
  const MiB = 1048576
  const large = Number(args.large ?? Math.floor(budget * 0.9 / (64 * MiB)))
  const small = Number(args.small ?? Math.ceil((budget - large * 64 * MiB) * 1.25 / MiB))
  await register()
  const push = (seq, n) => {
    const body = `{"ops":[{"device_id":"bench","seq":${seq},"payload":[${Array(n).fill('7').join(',')}]}]}`
    return request(`POST /vault/${VAULT}/ops HTTP/1.1\r\nHost: x\r\n${AUTH}Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`)
  }
  for (let seq = 1; seq <= 4; ++seq) {
    const r = await push(seq, 500000)
    if (r.status !== 200) throw new Error(`fill push answered ${r.status}`)
  }
  const baseline = rssKiB(pid)
  let peak = baseline
  const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(pid)) }, 50)

  const filler = Buffer.alloc(41 * MiB, 'A')
  const started = performance.now()
  const attack = []
  for (let i = 0; i < large + small; ++i) {
    attack.push(i < large ? stalledBody('127.0.7.1', 80 * MiB, 41 * MiB, filler) : stalledBody('127.0.7.1', MiB, 600 * 1024, filler))
    await attack[i].written
  }
  const fillSeconds = (performance.now() - started) / 1000

  // The other address's client, meanwhile.
  const statuses = { health: {}, push: {}, pull: {} }
  const ms = { health: [], push: [], pull: [] }
  const count = (kind, r) => { statuses[kind][r.status ?? r.error] = (statuses[kind][r.status ?? r.error] ?? 0) + 1; ms[kind].push(r.ms) }
  for (let round = 0; round < 20; ++round) {
    count('health', await health())
    count('push', await push(100 + round, 1000))
    count('pull', await request(`GET /vault/${VAULT}/ops HTTP/1.1\r\nHost: x\r\n${AUTH}Connection: close\r\n\r\n`))
    await sleep(200)
  }
  const answers = await Promise.race([Promise.all(attack.map((b) => b.answer)), sleep(120000).then(() => null)])
  clearInterval(sampler)
  const attackAnswers = {}
  let heldMax = 0
  for (const [i, a] of (answers ?? []).entries()) {
    attackAnswers[a.status] = (attackAnswers[a.status] ?? 0) + 1
    if (a.status === 408) heldMax = Math.max(heldMax, (a.at - attack[i].sentAt) / 1000)
  }
  const summary = (xs) => { xs.sort((a, b) => a - b); return { median: xs[Math.floor(xs.length / 2)], max: xs[xs.length - 1] } }
  console.log(JSON.stringify({
    budget_mib: budget / MiB, large, small, fill_s: fillSeconds, statuses,
    health_ms: summary(ms.health), push_ms: summary(ms.push), pull_ms: summary(ms.pull),
    attack_answers: answers ? attackAnswers : 'still open after 120 s', silent_held_max_s: heldMax,
    baseline_mib: baseline / 1024, peak_mib: peak / 1024
  }))
}

// A push of one op of `bytes` characters to `vault` with `token` from `from`.
const pushOp = (vault, token, from, seq, bytes, options) => {
  const body = `{"ops":[{"device_id":"d","seq":${seq},"payload":"${'A'.repeat(bytes)}"}]}`
  return request(`POST /vault/${vault}/ops HTTP/1.1\r\nHost: x\r\n${auth(token)}Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`, from, options)
}

// The timed rounds of a client of `from` whose VAULT `token` opens:
// rounds(n) makes n rounds, 50 ms apart, of a pull of VAULT, a push of one
// op and /health, each request with `options` (see request()); it returns
// the answers by kind and status and, per kind, the median, p90 and max in ms.
function timedClient (from, token, options = {}) {
  let seq = 100
  const at = (xs, q) => xs[Math.min(xs.length - 1, Math.floor(xs.length * q))]
  return async function rounds (n) {
    const ms = { pull: [], push: [], health: [] }
    const statuses = {}
    for (let i = 0; i < n; ++i) {
      const answers = {
        pull: await request(`GET /vault/${VAULT}/ops HTTP/1.1\r\nHost: x\r\n${auth(token)}Connection: close\r\n\r\n`, from, options),
        push: await pushOp(VAULT, token, from, ++seq, 100, options),
        health: await request('GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n', from, options)
      }
      for (const [kind, r] of Object.entries(answers)) {
        ms[kind].push(r.ms)
        statuses[`${kind} ${r.status ?? r.error}`] = (statuses[`${kind} ${r.status ?? r.error}`] ?? 0) + 1
      }
      await sleep(50)
    }
    const summary = {}
    for (const [kind, xs] of Object.entries(ms)) {
      xs.sort((a, b) => a - b)
      summary[kind] = { median: at(xs, 0.5), p90: at(xs, 0.9), max: xs[xs.length - 1] }
    }
    return { ms: summary, statuses }
  }
}

async function storage () {
  const seconds = Number(args.seconds ?? 5)
  const workers = Number(args.workers ?? 16)
  const victim = '127.0.3.1'
  const attacker = '127.0.4.1'
  const register = (vault, token, from) =>
    request(`POST /vault/${vault}/register HTTP/1.1\r\nHost: x\r\n${auth(token)}Content-Length: 0\r\nConnection: close\r\n\r\n`, from)
  // The other client's vault: 2,000,000 payload bytes.
  if ((await register(VAULT, 'victim', victim)).status !== 200) throw new Error('victim register failed')
  for (let seq = 1; seq <= 4; ++seq) {
    const r = await pushOp(VAULT, 'victim', victim, seq, 500000)
    if (r.status !== 200) throw new Error(`victim fill answered ${r.status}: ${r.text.slice(-200)}`)
  }
  const rounds = timedClient(victim, 'victim')
  const quiet = await rounds(20)
  const answers = {}
  let stored = 0
  let vaults = 0
  const deadline = Date.now() + seconds * 1000
  const attack = Array.from({ length: workers }, async (_, w) => {
    while (Date.now() < deadline) {
      const vault = `7e000000-0000-4000-8000-${(w * 1000000 + vaults++).toString(16).padStart(12, '0')}`
      const reg = await register(vault, 'attacker', attacker)
      answers[`register ${reg.status ?? reg.error}`] = (answers[`register ${reg.status ?? reg.error}`] ?? 0) + 1
      if (reg.status !== 200) { await sleep(10); continue }
      for (let seq = 1; seq <= 10 && Date.now() < deadline; ++seq) {
        const r = await pushOp(vault, 'attacker', attacker, seq, 1048576 - 64)
        answers[`push ${r.status ?? r.error}`] = (answers[`push ${r.status ?? r.error}`] ?? 0) + 1
        if (r.status === 200) stored += 1048576 - 64
        else if (r.status !== 429) break
      }
    }
  })
  await sleep(500)
  const loaded = await rounds(20)
  await Promise.all(attack)
  console.log(JSON.stringify({ seconds, workers, attacker_answers: answers, attacker_stored_mib: stored / 1048576, quiet, loaded }))
}

// The peak resident size starts afresh from the current one.
const resetPeak = (pid) => fs.writeFileSync(`/proc/${pid}/clear_refs`, '5')

// Sends `raw` on a fresh connection and reads the answer to its end, keeping
// only its status and length: large answers cost this process nothing.
function discarding (raw, localAddress) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint()
    const s = net.connect({ port, host: '127.0.0.1', localAddress })
    let head = ''
    let bytes = 0
    let firstByteMs
    s.once('connect', () => s.write(raw))
    s.on('data', (d) => {
      if (firstByteMs === undefined) firstByteMs = Number(process.hrtime.bigint() - started) / 1e6
      if (head.length < 12) head += d.toString('latin1', 0, Math.min(d.length, 12))
      bytes += d.length
    })
    s.once('error', (e) => resolve({ status: e.code, bytes, firstByteMs }))
    s.once('close', () => resolve({ status: Number(head.slice(9, 12)) || 'closed', bytes, firstByteMs }))
  })
}

const PULL = `GET /vault/${VAULT}/ops HTTP/1.1\r\nHost: x\r\n${AUTH}Connection: close\r\n\r\n`

const tally = (answers) => answers.reduce((t, a) => ({ ...t, [a.status]: (t[a.status] ?? 0) + 1 }), {})
const builtAnswers = (log) => (fs.readFileSync(log, 'latin1').match(/pull_ops vault=\S+ returning/g) ?? []).length

async function pulls () {
  const pid = Number(args.pid)
  const pullers = Number(args.pullers ?? 200)
  await fillVault(255)
  const warm = await discarding(PULL, '127.0.3.1')
  if (warm.status !== 200) throw new Error(`first pull answered ${warm.status}`)
  const built = builtAnswers(args.log)
  const idle = statusKiB(pid, 'VmRSS')
  resetPeak(pid)
  const answers = await Promise.all(Array.from({ length: pullers }, (_, i) => discarding(PULL, source(7, i))))
  const peak = statusKiB(pid, 'VmHWM')
  console.log(JSON.stringify({ pullers, answer_mib: warm.bytes / 1048576, idle_mib: idle / 1024, peak_over_idle_mib: (peak - idle) / 1024, answers: tally(answers), built: builtAnswers(args.log) - built }))
}

async function fanout () {
  const pid = Number(args.pid)
  const pullers = Number(args.pullers ?? 100)
  const payloadBytes = Number(args['push-mib'] ?? 60) * 1024 * 1024
  await register()
  const waiting = Array.from({ length: pullers }, (_, i) =>
    discarding(`GET /vault/${VAULT}/ops?wait_ms=30000 HTTP/1.1\r\nHost: x\r\n${AUTH}Connection: close\r\n\r\n`, source(8, i)))
  await sleep(1000)
  const idle = statusKiB(pid, 'VmRSS')
  resetPeak(pid)
  const body = `{"ops":[{"device_id":"d","seq":1,"payload":"${'A'.repeat(payloadBytes)}"}]}`
  const push = await request(`POST /vault/${VAULT}/ops HTTP/1.1\r\nHost: x\r\n${AUTH}Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`)
  const answers = await Promise.all(waiting)
  const peak = statusKiB(pid, 'VmHWM')
  console.log(JSON.stringify({ pullers, push_mib: payloadBytes / 1048576, push_status: push.status, answer_mib: Math.max(...answers.map((a) => a.bytes)) / 1048576, idle_mib: idle / 1024, peak_over_idle_mib: (peak - idle) / 1024, answers: tally(answers) }))
}

async function doomed () {
  const pid = Number(args.pid)
  const pullers = Number(args.pullers ?? 2000)
  await fillVault(255)
  const built = builtAnswers(args.log)
  const idle = statusKiB(pid, 'VmRSS')
  resetPeak(pid)
  const crowd = Array.from({ length: pullers }, (_, i) => discarding(PULL, source(9, i)))
  await sleep(50)
  const legit = await discarding(PULL, '127.0.3.1')
  const answers = await Promise.all(crowd)
  const peak = statusKiB(pid, 'VmHWM')
  console.log(JSON.stringify({ pullers, legit_status: legit.status, legit_first_byte_ms: legit.firstByteMs, idle_mib: idle / 1024, peak_over_idle_mib: (peak - idle) / 1024, answers: tally(answers), built: builtAnswers(args.log) - built }))
}

// Silent sockets from a few addresses, as many as the relay's open-file
// limit cannot hold; a socket the relay closes is connected again at once.
async function descriptors () {
  const silentCount = Number(args.silent ?? 1100)
  const addresses = Number(args.addresses ?? 5)
  // The fresh client's vault: 2,000,000 payload bytes.
  await fillVault(7, 4)
  const rounds = timedClient('127.0.3.1', 'bench-token', { timeoutMs: 5000 })
  const quiet = await rounds(20)
  let closedByRelay = 0
  let attacking = true
  const held = new Set()
  async function hold (from) {
    while (attacking) {
      let s
      try { s = await connect(from) } catch { await sleep(10); continue }
      held.add(s)
      await new Promise((resolve) => { s.on('error', () => {}); s.once('close', resolve) })
      held.delete(s)
      if (attacking) ++closedByRelay
    }
  }
  const holders = []
  for (let i = 0; i < silentCount; ++i) {
    holders.push(hold(`127.0.7.${(i % addresses) + 1}`))
    if (i % 100 === 99) await sleep(10)
  }
  await sleep(1000)
  const connected = held.size
  const loaded = await rounds(20)
  attacking = false
  for (const s of held) s.destroy()
  await Promise.all(holders)
  console.log(JSON.stringify({ silent: silentCount, addresses, connected_before_rounds: connected, closed_by_relay: closedByRelay, quiet, loaded }))
}

if (process.argv[2] === 'latency') await latency()
else if (process.argv[2] === 'storage') await storage()
else if (process.argv[2] === 'stateless') await stateless()
else if (process.argv[2] === 'memory') await memory()
else if (process.argv[2] === 'bodies') await bodies()
else if (process.argv[2] === 'pulls') await pulls()
else if (process.argv[2] === 'fanout') await fanout()
else if (process.argv[2] === 'doomed') await doomed()
else if (process.argv[2] === 'descriptors') await descriptors()
else { console.error('usage: abuse.mjs latency|memory|stateless|bodies|storage|pulls|fanout|doomed|descriptors ...'); process.exit(2) }
process.exit(0)
