#!/usr/bin/env bash
# Runs the interop tests under node's test runner, with the Node.js that
# node.sh picks. TARNWICK_RELAY_BINARY names the server binary under test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
node=$("$here/node.sh")
cd "$here"
# Files, not the folder: Node 22 reads a folder argument as a module to import.
exec "$node" --import ./polyfill.mjs --test --test-concurrency=1 test/*.test.mjs
