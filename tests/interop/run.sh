#!/usr/bin/env bash
# Runs the interop tests under node's test runner, with the Node.js that
# node.sh picks. TARNWICK_RELAY_BINARY names the server binary under test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
node=$("$here/node.sh")
cd "$here"
# js-libp2p's WebSocket transport uses the global WebSocket, which Node 20
# has only behind a flag.
flags=()
if (( $("$node" -p 'process.versions.node.split(".")[0]') < 22 )); then flags+=(--experimental-websocket); fi
# Files, not the folder: Node 22 reads a folder argument as a module to import.
exec "$node" "${flags[@]}" --import ./polyfill.mjs --test --test-concurrency=1 test/*.test.mjs
