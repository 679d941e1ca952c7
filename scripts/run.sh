#!/usr/bin/env bash
# Sets up, builds (the server and the operator's tool) and starts the server with its
# defaults (arguments are passed on).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target tarnwick-relay tarnwick-relay-admin -j"$(nproc)"
exec "$root/build/tarnwick-relay" "$@"
