// Loads docs/openapi.yaml and compiles what the checks need: the document as
// a plain object, and an Ajv (JSON Schema 2020-12) validator for any schema in
// it, with "#/components/..." references resolved inside the document.
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import Ajv2020 from 'ajv/dist/2020.js'
import YAML from 'yaml'

export const DOCUMENT = join(dirname(fileURLToPath(import.meta.url)), '../../docs/openapi.yaml')
const DOC_ID = 'https://tarnwick.invalid/openapi'

export function loadDocument (path = DOCUMENT) {
  return YAML.parse(readFileSync(path, 'utf8'))
}

// Inside schemas, "#/components/schemas/X" names a schema of the document;
// for Ajv it becomes X of the one schema that holds them all.
function rebase (node) {
  if (Array.isArray(node)) return node.map(rebase)
  if (node === null || typeof node !== 'object') return node
  const out = {}
  for (const [key, value] of Object.entries(node)) {
    const local = key === '$ref' && typeof value === 'string' && value.startsWith('#/components/schemas/')
    out[key] = local ? value.replace('#/components/schemas/', `${DOC_ID}#/$defs/`) : rebase(value)
  }
  return out
}

export function schemaCompiler (doc) {
  // Strict about keywords (a misspelt keyword is an error, not ignored), not
  // about the typing and tuple style the document uses on purpose.
  const ajv = new Ajv2020({ strict: true, strictTypes: false, strictTuples: false, strictRequired: false, allErrors: true })
  // Only the schemas travel to Ajv: the rest of the document is not JSON Schema.
  ajv.addSchema({ $id: DOC_ID, $defs: rebase(doc.components?.schemas ?? {}) })
  return (schema) => ajv.compile(rebase(schema))
}

// A "$ref" to a component of the document, followed; other objects as they are.
export function resolve (doc, node) {
  let seen = 0
  while (node && typeof node.$ref === 'string') {
    if (++seen > 16) throw new Error(`reference loop at ${node.$ref}`)
    const path = node.$ref.replace(/^#\//, '').split('/')
    node = path.reduce((at, part) => at?.[part.replaceAll('~1', '/').replaceAll('~0', '~')], doc)
    if (node === undefined) throw new Error('unresolved reference')
  }
  return node
}

export const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace']

// Every operation: [path, method, operation], in the document's order.
export function operations (doc) {
  const out = []
  for (const [path, item] of Object.entries(doc.paths ?? {})) {
    for (const method of METHODS) if (item[method]) out.push([path, method, item[method]])
  }
  return out
}
