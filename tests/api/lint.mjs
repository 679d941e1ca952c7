// Checks docs/openapi.yaml: valid OpenAPI 3.1 by the published OpenAPI 3.1
// JSON Schemas (@seriousme/openapi-schema-validator), then what that leaves
// out: every schema compiles under Ajv's strict keywords, every reference
// resolves, every example fits its schema, every operation has an id and
// documents each status it lists with a description. Exits 1 naming each fault.
//
//   node lint.mjs [document]    (default: docs/openapi.yaml)
import { Validator } from '@seriousme/openapi-schema-validator'
import { DOCUMENT, loadDocument, operations, resolve, schemaCompiler } from './reference.mjs'

const faults = []
const validator = new Validator({ strict: false })
const path = process.argv[2] ?? DOCUMENT
const result = await validator.validate(path)
if (!result.valid) faults.push(`not valid OpenAPI: ${JSON.stringify(result.errors, null, 2)}`)
if (validator.version !== '3.1') faults.push(`OpenAPI version ${validator.version}, expected 3.1`)

const doc = loadDocument(path)
let compile
try {
  compile = schemaCompiler(doc)
} catch (e) {
  faults.push(`components.schemas: ${e.message}`)
}

function checkSchema (where, schema, examples = []) {
  if (!compile) return
  let validate
  try {
    validate = compile(schema)
  } catch (e) {
    faults.push(`${where}: ${e.message}`)
    return
  }
  for (const example of examples) {
    if (!validate(example)) faults.push(`${where}: example does not fit: ${JSON.stringify(validate.errors)}`)
  }
}

function mediaExamples (media) {
  const out = []
  if ('example' in media) out.push(media.example)
  for (const ex of Object.values(media.examples ?? {})) out.push(resolve(doc, ex).value)
  return out
}

const ids = new Set()
for (const [path, method, op] of operations(doc)) {
  const where = `${method.toUpperCase()} ${path}`
  if (!op.operationId) faults.push(`${where}: no operationId`)
  else if (ids.has(op.operationId)) faults.push(`${where}: operationId ${op.operationId} twice`)
  ids.add(op.operationId)
  const templated = [...path.matchAll(/\{([^}]+)\}/g)].map((m) => m[1])
  const params = [...(doc.paths[path].parameters ?? []), ...(op.parameters ?? [])].map((p) => resolve(doc, p))
  for (const name of templated) {
    if (!params.some((p) => p.in === 'path' && p.name === name)) faults.push(`${where}: path parameter ${name} undocumented`)
  }
  for (const p of params) {
    checkSchema(`${where} parameter ${p.name}`, p.schema ?? {}, [
      ...('example' in p ? [p.example] : []),
      ...Object.values(p.examples ?? {}).map((e) => resolve(doc, e).value)
    ])
  }
  for (const [type, media] of Object.entries(resolve(doc, op.requestBody)?.content ?? {})) {
    checkSchema(`${where} request ${type}`, media.schema ?? {}, mediaExamples(media))
  }
  if (Object.keys(op.responses ?? {}).length === 0) faults.push(`${where}: no responses`)
  for (const [status, ref] of Object.entries(op.responses ?? {})) {
    if (!/^[1-5][0-9][0-9]$/.test(status)) faults.push(`${where}: response ${status} is not one status`)
    let response
    try {
      response = resolve(doc, ref)
    } catch (e) {
      faults.push(`${where} ${status}: ${ref.$ref}: ${e.message}`)
      continue
    }
    for (const [type, media] of Object.entries(response.content ?? {})) {
      checkSchema(`${where} ${status} ${type}`, media.schema ?? {}, mediaExamples(media))
    }
    for (const [name, header] of Object.entries(response.headers ?? {})) {
      checkSchema(`${where} ${status} header ${name}`, resolve(doc, header).schema ?? {})
    }
  }
}
for (const [name, schema] of Object.entries(doc.components?.schemas ?? {})) {
  checkSchema(`components.schemas.${name}`, schema)
}

if (faults.length) {
  for (const f of faults) console.error(`FAIL ${f}`)
  process.exit(1)
}
console.log(`${path}: valid OpenAPI ${validator.version}, ${operations(doc).length} operations, every schema and example checked`)
