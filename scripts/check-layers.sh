#!/usr/bin/env bash
# Prints which folders of relay/ include which (the layer graph), and fails
# when the includes form a cycle. A folder's factories (open_*.cc), the one
# file of a seam that names its engines, count as a node of their own
# ("store:open") above the folder and its engine folders; tests count with
# their folder. The build enforces the same graph (relay/CMakeLists.txt);
# this check says where a cycle is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

edges=$(
  git ls-files --cached --others --exclude-standard -- 'relay/*.h' 'relay/*.cc' | while read -r file; do
    [[ -f "$file" ]] || continue
    dir=$(dirname "${file#relay/}")
    [[ "$dir" == . ]] && dir=main
    from=$dir
    [[ $(basename "$file") == open_*.cc ]] && from="$dir:open"
    sed -n 's@^#include "relay/\(.*\)/[^/]*"$@\1@p' "$file" | while read -r to; do
      [[ "$to" != "$from" ]] && echo "$from $to"
    done
  done | sort -u
)

echo "relay/ folders and the folders they include:"
awk '{deps[$1] = deps[$1] " " $2; seen[$1]; seen[$2]}
     END {for (n in seen) printf "  %-16s ->%s\n", n, (n in deps ? deps[n] : " (leaf)")}' <<<"$edges" | sort

# tsort names the nodes of a loop on stderr and fails.
if ! loop=$(tsort <<<"$edges" 2>&1 >/dev/null) || [[ -n "$loop" ]]; then
  echo "check-layers: the includes of relay/ form a cycle:" >&2
  echo "$loop" >&2
  exit 1
fi
echo "check-layers: no cycle"
