// The checker of recorded answers (conformance.mjs) against hand-written
// exchanges: answers that fit pass, and each kind of misfit is caught.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createChecker } from './conform.mjs'
import { loadDocument } from './reference.mjs'

const VAULT = '/vault/67e55044-10b1-426f-9247-bb680e5fe0c8'
const SESSION = '/pair/sessions/67e55044-10b1-426f-9247-bb680e5fe0c8'
const JSON_TYPE = { 'content-type': 'application/json' }
const TEXT_TYPE = { 'content-type': 'text/plain; charset=utf-8' }
const KEY = 'AQ' + 'A'.repeat(40) + 'E' // 32 bytes, last symbol's spare bits zero
const HEALTH = '{"buffering":"enabled","mode":"store-and-forward","p2p_relay":{"enabled":true},"protocol":"tarnwick-relay-3","status":"ok"}'

function exchange (method, target, status, headers, body) {
  return { test: 'T.t', method, target, status, headers: { 'content-length': String(Buffer.byteLength(body)), ...headers }, body }
}

const doc = loadDocument()

// The faults found in `exchanges`, one text per fault.
function check (exchanges, { coverage = false } = {}) {
  const checker = createChecker(doc)
  for (const e of exchanges) checker.check(e)
  return checker.report({ coverage }).faults
}

const fitting = [
  ['health', exchange('GET', '/health', 200, JSON_TYPE, HEALTH)],
  ['health without the relay node, stateless', exchange('GET', '/health', 200, JSON_TYPE, '{"buffering":"disabled","mode":"stateless","protocol":"tarnwick-relay-3","status":"ok"}')],
  ['HEAD on a GET route', exchange('HEAD', '/health', 200, { ...JSON_TYPE, 'content-length': '120' }, '')],
  ['absolute-form target', exchange('GET', 'http://127.0.0.1:1/health', 200, JSON_TYPE, HEALTH)],
  ['register', exchange('POST', `${VAULT}/register`, 200, JSON_TYPE, '{"registered":true}')],
  ['bad vault id', exchange('POST', '/vault/nope/register', 400, TEXT_TYPE, 'Invalid URL: Cannot parse `vault_id` with value `nope` to a `Uuid`: invalid length')],
  ['pull', exchange('GET', `${VAULT}/ops?since=%7B%7D`, 200, JSON_TYPE, '{"version_vector":{"d":3},"ops":[{"device_id":"d","seq":3,"payload":[1,255]}],"checkpoints":[],"checkpoints_has_more":false,"snapshots":[],"approvals":[],"audits":[]}')],
  ['quota', exchange('POST', `${VAULT}/ops`, 413, JSON_TYPE, '{"error":"vault buffer limit exceeded"}')],
  ['body limit', exchange('POST', `${VAULT}/ops`, 413, TEXT_TYPE, 'Failed to buffer the request body: length limit exceeded')],
  ['busy, with retry-after', exchange('POST', `${VAULT}/ops`, 503, { ...TEXT_TYPE, 'retry-after': '1' }, 'server busy: try again later')],
  ['unknown path', exchange('GET', '/nowhere', 404, {}, '')],
  ['method the path lacks', exchange('DELETE', `${VAULT}/ops`, 405, { allow: 'POST,GET,HEAD' }, '')],
  ['bundle ready', exchange('GET', `${SESSION}/bundle`, 200, JSON_TYPE, '{"status":"ready","bundle_b64":"aGk"}')],
  ['poll with client auth', exchange('GET', `${SESSION}/client-auth`, 200, JSON_TYPE, JSON.stringify({ ready: true, client_auth: { client_spake_msg_b64: 'A'.repeat(22), device_id: '67e55044-10b1-426f-9247-bb680e5fe0c8', exchange_key_b64: KEY, signing_key_b64: KEY, proof_signature_b64: 'A'.repeat(86) }, host_confirmed: false, join_confirmed: false, rejected: false }))],
  ['field error', exchange('POST', '/pair/sessions', 400, JSON_TYPE, '{"error":"challenge_b64 must decode to 32..=32 bytes"}')],
  ['cut body: status and headers only', { ...exchange('GET', `${SESSION}/bundle`, 200, JSON_TYPE, '{"status":"ready","bundle_b64":"AAA'), body_truncated: true }]
]

test('answers that fit the document pass', () => {
  for (const [why, e] of fitting) {
    assert.deepEqual(check([e]), [], why)
  }
})

const misfits = [
  ['undocumented status', exchange('GET', '/health', 500, JSON_TYPE, '{"error":"internal error"}'), 'status 500 not documented'],
  ['member the health report lacks', exchange('GET', '/health', 200, JSON_TYPE, HEALTH.replace('"status"', '"extra":1,"status"')), 'does not fit'],
  ['mode and buffering disagree', exchange('GET', '/health', 200, JSON_TYPE, HEALTH.replace('enabled","mode', 'disabled","mode')), 'does not fit'],
  ['error text of another status', exchange('POST', `${VAULT}/register`, 401, JSON_TYPE, '{"error":"unauthorized"}'), 'does not fit'],
  ['JSON where plain text is documented', exchange('POST', `${VAULT}/ops`, 415, JSON_TYPE, '{"error":"x"}'), 'content type'],
  ['payload byte out of range', exchange('GET', `${VAULT}/ops`, 200, JSON_TYPE, '{"version_vector":{},"ops":[{"device_id":"d","seq":1,"payload":[256]}],"checkpoints":[],"checkpoints_has_more":false,"snapshots":[],"approvals":[],"audits":[]}'), 'does not fit'],
  ['upper-case UUID written', exchange('GET', `${SESSION}/join`, 200, JSON_TYPE, JSON.stringify({ vault_id: '67E55044-10B1-426F-9247-BB680E5FE0C8', host_device_id: '67e55044-10b1-426f-9247-bb680e5fe0c8', host_spake_msg_b64: 'A'.repeat(22), challenge_b64: KEY, expires_at_ms: 1 })), 'does not fit'],
  ['ready without the bundle', exchange('GET', `${SESSION}/bundle`, 200, JSON_TYPE, '{"status":"ready"}'), 'does not fit'],
  ['all-zero key returned', exchange('GET', `${SESSION}/client-auth`, 200, JSON_TYPE, JSON.stringify({ ready: true, client_auth: { client_spake_msg_b64: 'A'.repeat(22), device_id: '67e55044-10b1-426f-9247-bb680e5fe0c8', exchange_key_b64: 'A'.repeat(43), signing_key_b64: KEY, proof_signature_b64: 'A'.repeat(86) }, host_confirmed: false, join_confirmed: false, rejected: false })), 'does not fit'],
  ['busy without retry-after', exchange('GET', '/health', 503, TEXT_TYPE, 'server busy: try again later'), 'header retry-after missing'],
  ['unknown path not 404', exchange('GET', '/nowhere', 200, JSON_TYPE, '{}'), 'expected 404'],
  ['405 with a wrong allow', exchange('PUT', '/health', 405, { allow: 'GET' }, ''), 'allow'],
  ['405 with a body', exchange('PUT', '/health', 405, { allow: 'GET,HEAD' }, 'no'), 'body not empty'],
  ['HEAD with a body', exchange('HEAD', '/health', 200, JSON_TYPE, HEALTH), 'HEAD answered with a body'],
  ['body that is not JSON', exchange('POST', `${VAULT}/register`, 200, JSON_TYPE, '{"registered":'), 'not JSON']
]

test('each kind of misfit is caught and named', () => {
  for (const [why, e, message] of misfits) {
    const faults = check([e])
    assert.equal(faults.length, 1, `${why}: ${JSON.stringify(faults)}`)
    assert.ok(faults[0].includes(message), `${why}: ${faults[0]}`)
  }
})

test('coverage names each documented status never answered', () => {
  const faults = check([exchange('GET', '/health', 200, JSON_TYPE, HEALTH)], { coverage: true })
  assert.ok(faults.includes('documented, never answered in the tests: POST /vault/{vault_id}/register 401 application/json (registerVault)'))
  // Answered on any operation once: one line for the server's own refusal, not one per route.
  assert.equal(faults.filter((f) => f.includes('ServerBusy 503 text/plain; charset=utf-8 (on any operation)')).length, 1)
  assert.ok(!faults.some((f) => f.includes('GET /health 200')))
  // Each content type a status documents needs its own answer.
  assert.ok(faults.includes('documented, never answered in the tests: POST /vault/{vault_id}/ops 413 application/json (pushOps)'))
  assert.ok(faults.includes('documented, never answered in the tests: POST /vault/{vault_id}/ops 413 text/plain; charset=utf-8 (pushOps)'))
})

test('an empty recording fails', () => {
  assert.deepEqual(check([]), ['no recorded exchanges: is TARNWICK_TEST_EXCHANGES set for the black-box tests?'])
})
