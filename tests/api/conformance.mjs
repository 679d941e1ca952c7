// Checks the relay's answers recorded by the black-box tests against
// docs/openapi.yaml.
//
//   node conformance.mjs [--coverage] <recording dir or .jsonl file>...
//
// Each recorded exchange (tests/integration/exchange_record.h) is matched to
// its operation by path template and method (HEAD as the GET without body).
// Faults, each failing the run:
//   - an answer whose status the operation does not list;
//   - an answer whose content type, body or documented headers do not fit
//     (a body cut by the recorder is checked for status and headers only);
//   - a path of no route not answered 404 with an empty body, a method the
//     path lacks not answered 405 with an empty body and the path's methods
//     in "allow";
//   - with --coverage: a status an operation lists, in each content type it
//     lists for it, that no answer showed. A response component marked
//     "x-any-operation" (the server's own refusals, the same on every route)
//     is covered by one answer on any operation.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { createChecker } from './conform.mjs'

const args = process.argv.slice(2)
const coverage = args.includes('--coverage')
const inputs = args.filter((a) => a !== '--coverage')
if (inputs.length === 0) {
  console.error('usage: node conformance.mjs [--coverage] <recording dir or .jsonl file>...')
  process.exit(2)
}

function files (input) {
  if (!statSync(input).isDirectory()) return [input]
  return readdirSync(input).filter((f) => f.endsWith('.jsonl')).sort().map((f) => join(input, f))
}

const checker = createChecker()
for (const file of inputs.flatMap(files)) {
  readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
    if (line.trim() === '') return
    let e
    try {
      e = JSON.parse(line)
    } catch (err) {
      checker.fault(`${file}:${i + 1}: not a JSON line (${err.message})`)
      return
    }
    checker.check(e)
  })
}
const { faults, checked, cut, skipped, seen } = checker.report({ coverage })
for (const f of faults) console.error(`FAIL ${f}`)
console.log(`${checked} exchanges checked against docs/openapi.yaml (${cut} with a cut body checked for status and headers only, ${skipped} unparsed requests skipped); ${seen} kinds of documented answer seen; ${faults.length} faults`)
process.exit(faults.length ? 1 : 0)
