// Matching recorded exchanges (tests/integration/exchange_record.h) to the
// operations of docs/openapi.yaml and checking each answer; conformance.mjs
// is the command around it.
import { loadDocument, operations, resolve, schemaCompiler } from './reference.mjs'

// A checker over one document: check(exchange) for each recorded exchange,
// then report({ coverage }) for the faults found.
export function createChecker (doc = loadDocument()) {
  const compile = schemaCompiler(doc)
  const compiled = new Map()
  function validatorFor (schema) {
    if (!compiled.has(schema)) compiled.set(schema, compile(schema))
    return compiled.get(schema)
  }

  // Routes as the relay matches them: literal segments, "{name}" any non-empty segment.
  const routes = Object.keys(doc.paths).map((path) => ({
    path,
    pattern: new RegExp('^' + path.split('/').map((s) => /^\{[^}]+\}$/.test(s) ? '[^/]+' : s.replace(/[.*+?^$()|[\]\\]/g, '\\$&')).join('/') + '$')
  }))

  function routeOf (target) {
    let path = target
    // Absolute form "http://host:port/p?q" routes as "/p?q".
    const scheme = path.indexOf('://')
    if (!path.startsWith('/') && scheme >= 0) {
      const rest = path.slice(scheme + 3)
      const at = rest.search(/[/?]/)
      path = at < 0 ? '/' : rest.slice(at)
    }
    path = path.split('?')[0]
    return routes.find((r) => r.pattern.test(path))
  }

  // Which answers were seen: "operationId status content-type", or
  // "any component status content-type" for responses marked x-any-operation.
  const seen = new Set()
  const faults = []
  let checked = 0
  let skipped = 0
  let cut = 0

  // `type`: the content type answered, empty for a response without content.
  function coverageKey (op, status, type) {
    const ref = op.responses[status]
    const what = type ? `${status} ${type}` : status
    if (ref?.$ref && resolve(doc, ref)['x-any-operation']) return `any ${ref.$ref.split('/').pop()} ${what}`
    return `${op.operationId} ${what}`
  }

  function describe (e) {
    const body = e.body.length > 300 ? e.body.slice(0, 300) + '...' : e.body
    return `${e.test || '(no test)'}: ${e.method} ${e.target.length > 200 ? e.target.slice(0, 200) + '...' : e.target} -> ${e.status} ${JSON.stringify(body)}`
  }

  function checkEmpty (e, why) {
    if (e.body !== '' || (e.headers['content-length'] ?? '0') !== '0') faults.push(`${why}, body not empty: ${describe(e)}`)
  }

  function checkExchange (e) {
    const route = routeOf(e.target)
    if (!route) {
      if (e.status !== 404) faults.push(`no route for the path, expected 404: ${describe(e)}`)
      else checkEmpty(e, '404')
      return
    }
    const item = doc.paths[route.path]
    const method = e.method.toLowerCase()
    const op = item[method] ?? (method === 'head' ? item.get : undefined)
    if (!op) {
      if (e.status !== 405) {
        faults.push(`method not on the path, expected 405: ${describe(e)}`)
        return
      }
      checkEmpty(e, '405')
      const expected = operations({ paths: { [route.path]: item } }).flatMap(([, m]) => m === 'get' ? ['GET', 'HEAD'] : [m.toUpperCase()])
      const allow = (e.headers.allow ?? '').split(',').map((m) => m.trim()).filter(Boolean)
      if (allow.length !== expected.length || !expected.every((m) => allow.includes(m))) {
        faults.push(`405 allow "${e.headers.allow ?? ''}", expected ${expected.join(',')}: ${describe(e)}`)
      }
      return
    }
    const status = String(e.status)
    const ref = op.responses[status]
    if (!ref) {
      faults.push(`status ${status} not documented for ${op.operationId}: ${describe(e)}`)
      return
    }
    const response = resolve(doc, ref)
    for (const [name, header] of Object.entries(response.headers ?? {})) {
      const h = resolve(doc, header)
      const value = e.headers[name.toLowerCase()]
      if (value === undefined) {
        if (h.required) faults.push(`header ${name} missing: ${describe(e)}`)
      } else if (h.schema && !validatorFor(h.schema)(value)) {
        faults.push(`header ${name}: ${JSON.stringify(value)} does not fit: ${describe(e)}`)
      }
    }
    const content = response.content ?? {}
    const head = method === 'head'
    if (Object.keys(content).length === 0) {
      seen.add(coverageKey(op, status, ''))
      checkEmpty(e, `${status} has no documented content`)
      return
    }
    const type = e.headers['content-type']
    const media = content[type]
    if (!media) {
      faults.push(`content type ${JSON.stringify(type)} not documented for ${op.operationId} ${status}: ${describe(e)}`)
      return
    }
    seen.add(coverageKey(op, status, type))
    if (head) {
      if (e.body !== '') faults.push(`HEAD answered with a body: ${describe(e)}`)
      return
    }
    if (e.body_truncated) {
      ++cut
      return
    }
    let value = e.body
    if (e.body_base64) {
      faults.push(`body is not UTF-8: ${describe(e)}`)
      return
    }
    if (type.startsWith('application/json')) {
      try {
        value = JSON.parse(e.body)
      } catch (err) {
        faults.push(`body is not JSON (${err.message}): ${describe(e)}`)
        return
      }
    }
    const validate = validatorFor(media.schema ?? {})
    if (!validate(value)) {
      faults.push(`body does not fit ${op.operationId} ${status} ${type}: ${JSON.stringify(validate.errors.slice(0, 3))}: ${describe(e)}`)
    }
  }

  function unseenStatuses () {
    const unseen = []
    const anyComponent = new Set()
    for (const [path, method, op] of operations(doc)) {
      for (const status of Object.keys(op.responses)) {
        const types = Object.keys(resolve(doc, op.responses[status]).content ?? {})
        for (const type of types.length ? types : ['']) {
          const key = coverageKey(op, status, type)
          if (key.startsWith('any ')) {
            if (anyComponent.has(key)) continue
            anyComponent.add(key)
          }
          const what = type ? `${status} ${type}` : status
          if (!seen.has(key)) unseen.push(key.startsWith('any ') ? `${key.slice(4)} (on any operation)` : `${method.toUpperCase()} ${path} ${what} (${op.operationId})`)
        }
      }
    }
    return unseen
  }

  return {
    check (e) {
      if (!e.method || typeof e.target !== 'string') {
        ++skipped
        return
      }
      ++checked
      checkExchange(e)
    },
    fault (text) { faults.push(text) },
    report ({ coverage = false } = {}) {
      const all = [...faults]
      if (checked === 0) all.push('no recorded exchanges: is TARNWICK_TEST_EXCHANGES set for the black-box tests?')
      if (coverage) for (const u of unseenStatuses()) all.push(`documented, never answered in the tests: ${u}`)
      return { faults: all, checked, cut, skipped, seen: seen.size }
    }
  }
}
