#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: unit, integration and
# interop tests against the real binary, and the answers the black-box tests
# got checked against the API reference; the unit tests and the black-box
# tests again against an AddressSanitizer and UndefinedBehaviorSanitizer
# build of the libraries and the server binary; then every fuzz target's
# committed inputs and a fixed-seed run of fixed length (scripts/fuzz.sh --check).
# First, the style check of the whole tree (clang-format and clang-tidy,
# scripts/style-check.sh) with the compile commands of build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
jobs=$(nproc)
"$root/scripts/setup.sh" --test

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
status=0
echo "== style: clang-format and clang-tidy on the whole tree"
"$root/scripts/style-check.sh" --all --build "$root/build" || status=1
cmake --build "$root/build" -j"$jobs"

# Only what the sanitizer run needs: the unit tests, the server binary and the
# black-box tests that start it (their harness runs the binary of this tree).
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON \
  -DTARNWICK_UNIT_TESTS_ONLY=OFF >/dev/null
cmake --build "$root/build-asan" --target unit_tests integration_test -j"$jobs"

export NO_COLOR=1

echo "== layers of relay/"
"$root/scripts/check-layers.sh" || status=1

# The ThreadSanitizer tree builds only its own target: the unit tests of what
# threads share (cmake/tsan_tests.cmake). A race ends its test's process with
# the report and fails the test. With CPUs to spare it builds and runs beside
# the black-box tests, which leave most of them idle; on a small machine it
# runs on its own after them.
tsan_tests() {
  cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_TSAN=ON >/dev/null &&
    nice cmake --build "$root/build-tsan" --target tsan_tests -j"$1" &&
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      ctest --test-dir "$root/build-tsan" -L tsan --output-on-failure -j"$1"
}
tsan_pid=
if ((jobs >= 8)); then
  mkdir -p "$root/build-tsan"
  tsan_tests $((jobs / 3)) >"$root/build-tsan/tsan-tests.log" 2>&1 &
  tsan_pid=$!
fi

echo "== sanitizer build: unit and black-box tests (with PostgreSQL and Redis)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" -L 'unit|integration|postgres|redis' --output-on-failure -j"$jobs" || status=1
echo "== unit, integration and interop tests"
# The black-box tests record what the relay answers them, one file per test
# process; the answers are then checked against docs/openapi.yaml, and every
# status it documents must have been answered at least once.
exchanges="$root/build/api-exchanges"
rm -rf "$exchanges" && mkdir -p "$exchanges"
TARNWICK_TEST_EXCHANGES="$exchanges" ctest --test-dir "$root/build" --output-on-failure -j"$jobs" || status=1
echo "== the black-box answers against the API reference"
"$root/tests/api/run.sh" check --coverage "$exchanges" || status=1
echo "== ThreadSanitizer build: unit tests of what threads share"
if [[ -n "$tsan_pid" ]]; then
  wait "$tsan_pid" || status=1
  cat "$root/build-tsan/tsan-tests.log"
else
  tsan_tests "$jobs" || status=1
fi
echo "== fuzz targets"
"$root/scripts/fuzz.sh" --check || status=1
exit $status
