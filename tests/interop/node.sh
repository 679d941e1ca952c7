#!/usr/bin/env bash
# Prints the path of the Node.js that the interop tests and bench/p2p run
# with: the machine's own `node` when it is 20.19 or newer (what the pinned
# js-libp2p packages declare, with polyfill.mjs covering the rest), else the
# build pinned in node/package-lock.json, which `scripts/setup.sh --test`
# installs only on such a machine. A Node.js already on the machine is never
# replaced or changed. Exits 1 with the reason on stderr when neither fits.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
min_major=20 min_minor=19

if node_path=$(command -v node) && "$node_path" -e '
    const [major, minor] = process.versions.node.split(".").map(Number)
    process.exit(major > +process.argv[1] || (major === +process.argv[1] && minor >= +process.argv[2]) ? 0 : 1)
  ' "$min_major" "$min_minor" 2>/dev/null; then
  echo "$node_path"
  exit 0
fi

case "$(uname -m)" in
  x86_64 | amd64) arch=x64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *)
    echo "no Node.js >= $min_major.$min_minor on PATH, and no pinned Node.js build for $(uname -m)" \
      "(only x86_64 and aarch64): install Node.js >= $min_major.$min_minor" >&2
    exit 1 ;;
esac
pinned=$(sed -n "s/.*\"node-linux-$arch\": *\"\([0-9.]*\)\".*/\1/p" "$here/node/package.json")
bin="$here/node/node_modules/node-linux-$arch/bin/node"
# The tarball's integrity is checked by npm ci against the lock; this makes
# sure the binary there is that version and runs on this machine.
if [[ -x "$bin" ]] && [[ "$("$bin" --version 2>/dev/null)" == "v$pinned" ]]; then
  echo "$bin"
  exit 0
fi
echo "no Node.js >= $min_major.$min_minor on PATH, and the pinned Node.js $pinned is not installed" \
  "in $here/node: run scripts/setup.sh --test" >&2
exit 1
