#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: unit, integration and
# interop tests against the real binary, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
jobs=$(nproc)
"$root/scripts/setup.sh" --test

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$jobs"

cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON \
  -DTARNWICK_UNIT_TESTS_ONLY=ON >/dev/null
cmake --build "$root/build-asan" -j"$jobs"

export NO_COLOR=1
status=0
echo "== sanitizer build: unit tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" -L unit --output-on-failure -j"$jobs" || status=1
echo "== unit, integration and interop tests"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs" || status=1
exit $status
