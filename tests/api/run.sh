#!/usr/bin/env bash
# The checks of docs/openapi.yaml, with the Node.js that tests/interop/node.sh
# picks (the machine's own when new enough, else the pinned one) and the npm
# packages of this folder (scripts/setup.sh --test runs npm ci here).
#
#   run.sh lint                     the document is valid OpenAPI 3.1, its schemas and examples sound
#   run.sh self-test                the checker tells fitting answers from faulty ones
#   run.sh check [--coverage] DIR   the answers recorded in DIR fit the document
#   run.sh smoke INTEGRATION_TEST   records a few black-box suites afresh and checks them
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
node=$("$here/../interop/node.sh")
if [[ ! -d "$here/node_modules/@seriousme/openapi-schema-validator" ]]; then
  echo "tests/api: npm packages missing: run scripts/setup.sh --test (or npm ci in tests/api)" >&2
  exit 1
fi
# Paths given are relative to where the script was started.
absolute() { [[ "$1" == /* || "$1" == -* ]] && echo "$1" || echo "$PWD/$1"; }
args=()
for a in "${@:2}"; do args+=("$(absolute "$a")"); done
cd "$here"
case "${1:-}" in
  lint) exec "$node" lint.mjs ;;
  self-test) exec "$node" --test conformance.test.mjs ;;
  check) exec "$node" conformance.mjs "${args[@]}" ;;
  smoke)
    binary=${args[0]:?the integration_test binary}
    dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-api-XXXXXX")
    trap 'rm -rf "$dir"' EXIT
    # Suites that between them reach every route with answers of each kind.
    TARNWICK_TEST_EXCHANGES="$dir" "$binary" --gtest_brief=1 \
      --gtest_filter='BothModes/Registration.*:RegistrationInput.*:Gate.*:HttpEdges.TargetInAbsoluteForm:HttpEdges.QueryParametersOfThePull:BothModes/PairingRoad.*:PairingErrors.MachineRefusalsMapToTheirStatusAndText:ApiAnswers.BodyRoutes*:ApiAnswers.Methods*:ApiAnswers.EveryRoute*'
    "$node" conformance.mjs "$dir" ;;
  *) echo "usage: run.sh lint | self-test | check [--coverage] DIR | smoke INTEGRATION_TEST" >&2; exit 2 ;;
esac
