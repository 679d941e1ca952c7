#!/usr/bin/env bash
# Installs what building (and, with --test, testing) needs on a fresh Debian
# machine. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache
  libboost1.81-dev libsodium-dev libsqlite3-dev libsimdjson-dev
  libcli11-dev libspdlog-dev libfmt-dev librust-blake3-dev
  libgtest-dev libgmock-dev libpq-dev libhiredis-dev prometheus-cpp-dev libssl-dev
  # QUIC (ngtcp2) and its TLS 1.3 (GnuTLS), which also makes the libp2p certificate.
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # The sources of gtest and gmock, which the ThreadSanitizer tree builds.
  googletest
)
if [[ "${1:-}" == "--test" ]]; then
  # PostgreSQL 15 and Redis: the tests start servers of their own
  # (scripts/test-postgres.sh, scripts/test-redis.sh).
  packages+=(nodejs npm curl postgresql-15 redis-server)
  # nginx: a balancer in front of the relay (tests/integration/nginx_process.h).
  packages+=(nginx)
  # The browser test (tests/interop/test/browser.test.mjs): Debian's Chromium,
  # in a network namespace made with ip; openssl makes the TLS test's CA.
  packages+=(chromium iproute2 openssl)
  # The package test: cpack's dependency list (dpkg-shlibdeps, file) and
  # systemd-analyze for the unit.
  packages+=(dpkg-dev file systemd)
  # The style check (scripts/style-check.sh).
  packages+=(clang-format clang-tidy)
fi
if [[ "${1:-}" == "--bench" ]]; then
  # postgresql-15 brings pgbench too (the cluster row's anchor); linux-perf
  # is for bench/http/profile_push.sh.
  packages+=(libbenchmark-dev wrk nodejs npm postgresql-15 redis-server linux-perf)
  # bench/admin: fills a store through the relay and times the engines' own bulk inserts.
  packages+=(curl sqlite3)
  # The anchors' JSON micro-benchmarks (../shared/perf, built by bench/http).
  packages+=(nlohmann-json3-dev rapidjson-dev)
fi
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  # Node.js may come with the machine rather than from Debian.
  if [[ "$p" == nodejs ]] && command -v node >/dev/null; then continue; fi
  if [[ "$p" == npm ]] && command -v npm >/dev/null; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
interop="$root/tests/interop"
if [[ "${1:-}" == "--test" || "${1:-}" == "--bench" ]] && [[ -f "$interop/package.json" ]]; then
  # Without install scripts: @libp2p/webrtc's native module for Node.js
  # would download a prebuilt binary, and only the browser bundle uses WebRTC.
  (cd "$interop" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  # Debian 12's Node.js is 18, too old for the pinned js-libp2p: such a
  # machine gets the pinned Node.js inside tests/interop/node, used only by
  # the interop tests and bench/p2p; the machine's own stays as it is.
  if ! "$interop/node.sh" >/dev/null 2>&1; then
    echo "installing the pinned Node.js for the interop tests in tests/interop/node"
    (cd "$interop/node" && npm ci --no-audit --no-fund --loglevel=error)
    "$interop/node.sh" >/dev/null
  fi
fi
# The checks of the API reference (docs/openapi.yaml), run with the same Node.js.
api="$root/tests/api"
if [[ "${1:-}" == "--test" ]] && [[ -f "$api/package.json" ]]; then
  (cd "$api" && npm ci --no-audit --no-fund --loglevel=error)
fi
