#!/usr/bin/env bash
# Side-by-side benchmark of our relay node and js-libp2p's circuit relay
# server: relay CPU per Noise+Yamux connection set-up, reservation and circuit
# set-up; circuit set-up latency (a hop CONNECT until its STATUS OK, towards
# js listeners and towards listeners that answer STOP at once), the relay's
# own time per CONNECT read from packet timestamps on the loopback interface
# (capture.py, needs root; without root that row stays empty), the whole
# relayed dial to the first echoed byte over a sequential run of circuits
# (p50/p99: a reply held back by Nagle's algorithm until a delayed ACK shows
# as ~40 ms); resident memory per idle connection. Then the same over our
# WebSocket and secure WebSocket listeners and js-libp2p's WebSocket one,
# and over our QUIC listener (TRANSPORTS, default "tcp ws wss quic"; a second
# table sets them beside ours on TCP: CPU per set-up, reservation and circuit,
# latency, memory). Every client dials from a loopback address of its own, so
# that the relay's per-address limits hold none of them back; QUIC clients
# cannot pick theirs, so with quic asked for the whole run happens in a
# network namespace of its own (root only; without root the quic rows are
# left out) where each client address 127.0.x.y is a local route with itself
# as source, and each QUIC client dials the relay's wildcard listener at its
# own address.
#
#   bench/p2p/run.sh [path/to/tarnwick-relay]
#
# The binary defaults to build/tarnwick-relay; nothing is built here. The
# js-libp2p packages are the interop tests' (tests/interop, npm ci when
# missing). The two relays run one after the other, never together: the
# machine's cores are shared with the clients. ROUNDS rounds (default 3),
# each running ours then js; the report gives medians over the rounds with
# their min–max. Counts can be changed with CONNECTIONS, RESERVATIONS,
# CIRCUITS and IDLE; results stay in $OUT_DIR.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
binary="$(realpath -m "${1:-$root/build/tarnwick-relay}")"
interop="$root/tests/interop"
CONNECTIONS="${CONNECTIONS:-200}"
RESERVATIONS="${RESERVATIONS:-100}"
CIRCUITS="${CIRCUITS:-100}"
IDLE="${IDLE:-300}"
ROUNDS="${ROUNDS:-3}"
TRANSPORTS="${TRANSPORTS:-tcp ws wss quic}"
OUT_DIR="${OUT_DIR:-$(mktemp -d -t tarnwick-p2p-bench-XXXXXX)}"
mkdir -p "$OUT_DIR"

if [[ ! -x "$binary" ]]; then
  echo "no relay binary at $binary (build the tarnwick-relay target first)" >&2
  exit 1
fi
if [[ ! -d "$interop/node_modules/libp2p" ]]; then
  (cd "$interop" && npm ci --no-audit --no-fund)
fi
# The interop tests' Node.js: the machine's own if new enough, else the pinned
# one that scripts/setup.sh --bench installs.
node="$("$interop/node.sh")"

if [[ " $TRANSPORTS " == *" quic "* && -z "${BENCH_NETNS:-}" ]]; then
  if [[ $EUID -eq 0 ]]; then exec unshare --net env BENCH_NETNS=1 OUT_DIR="$OUT_DIR" "$0" "$@"; fi
  echo "the quic rows need root (a network namespace of their own): left out" >&2
  TRANSPORTS="$(echo " $TRANSPORTS " | sed 's/ quic / /')"
fi
if [[ -n "${BENCH_NETNS:-}" ]]; then
  # The driver's client addresses (127.0.x.y, x from 1, y in 2..251), each
  # its own source when dialed.
  ip link set lo up
  for x in $(seq 1 8); do
    for y in $(seq 2 251); do echo "route add local 127.0.$x.$y/32 dev lo src 127.0.$x.$y table local"; done
  done | ip -batch -
fi

node_run=("$node" --import "$interop/polyfill.mjs")
clk_tck="$(getconf CLK_TCK)"
relay_pid=""

stop_relay() {
  if [[ -n "$relay_pid" ]] && kill -0 "$relay_pid" 2>/dev/null; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  relay_pid=""
}

free_port() {
  "$node" -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

# Waits up to 15 s for a pattern in a log file; prints the first match.
wait_for_line() {
  local file="$1" pattern="$2"
  for _ in $(seq 150); do
    if grep -qE "$pattern" "$file"; then grep -oE "$pattern" "$file" | head -n1; return 0; fi
    if ! kill -0 "$relay_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "relay did not start; its log:" >&2
  cat "$file" >&2
  return 1
}

capture_pid=""
stop_capture() {
  if [[ -n "$capture_pid" ]]; then
    kill "$capture_pid" 2>/dev/null || true
    wait "$capture_pid" 2>/dev/null || true
  fi
  capture_pid=""
}
trap 'stop_capture; stop_relay' EXIT

# Drives the relay at $2 (port $3) into $OUT_DIR/$1.json, with a capture of
# the port when running as root and the clients use TCP (the packet figures
# read TCP segments as the relay's messages, which framing would blur).
drive() {
  local name="$1" addr="$2" port="$3"; shift 3
  echo "== $name relay at $addr (pid $relay_pid)" >&2
  local capture="$OUT_DIR/$name.capture"
  if [[ $EUID -eq 0 && "$addr" != */ws/* && "$addr" != */quic-v1/* ]]; then
    python3 "$here/capture.py" "$port" "$capture" &
    capture_pid=$!
    for _ in $(seq 50); do grep -q '^ready' "$capture" 2>/dev/null && break; sleep 0.1; done
  fi
  "${node_run[@]}" "$here/driver.mjs" --relay "$addr" --pid "$relay_pid" --clk-tck "$clk_tck" \
    --connections "$CONNECTIONS" --reservations "$RESERVATIONS" --circuits "$CIRCUITS" --idle "$IDLE" \
    "$@" > "$OUT_DIR/$name.json"
  stop_capture
  if [[ -f "$capture" ]]; then "$node" "$here/packet_times.mjs" "$OUT_DIR/$name.json" "$capture" "$port"; fi
}

# A CA and a certificate for 127.0.0.1 that the wss clients trust (--ca).
tls="$OUT_DIR/tls"
if [[ " $TRANSPORTS " == *" wss "* ]]; then
  mkdir -p "$tls"
  (cd "$tls" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
      -keyout ca.key -out ca.pem 2>/dev/null &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
      -keyout key.pem -out cert.csr 2>/dev/null &&
    printf 'subjectAltName=IP:127.0.0.1\n' > cert.ext &&
    openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile cert.ext \
      -out cert.pem 2>/dev/null)
fi

# Ours, in stateless mode (no database file), with one listener of the
# transport ($2) on a free port; sets relay_pid, p2p_port and relay_addr.
start_ours() {
  local name="$1" transport="$2" http_port suffix listen
  p2p_port="$(free_port)"
  http_port="$(free_port)"
  case "$transport" in
    tcp) suffix=""; listen=(--p2p-port "$p2p_port") ;;
    ws) suffix=/ws; listen=(--p2p-listen "/ip4/127.0.0.1/tcp/$p2p_port/ws") ;;
    quic) listen=(--p2p-listen "/ip4/0.0.0.0/udp/$p2p_port/quic-v1") ;;
    wss) suffix=/tls/ws; listen=(--p2p-listen "/ip4/127.0.0.1/tcp/$p2p_port/tls/ws" --p2p-tls-cert "$tls/cert.pem"
                                 --p2p-tls-key "$tls/key.pem") ;;
  esac
  (cd "$OUT_DIR" && exec env NO_COLOR=1 "$binary" --listen "127.0.0.1:$http_port" --mode stateless \
    "${listen[@]}" > "$OUT_DIR/$name.log" 2>&1) &
  relay_pid=$!
  local peer_id
  peer_id="$(wait_for_line "$OUT_DIR/$name.log" 'Relay PeerId: 12D3KooW[1-9A-HJ-NP-Za-km-z]+' | awk '{print $3}')"
  if [[ "$transport" == quic ]]; then
    wait_for_line "$OUT_DIR/$name.log" "libp2p relay listening on /ip4/[0-9.]+/udp/$p2p_port/quic-v1/" > /dev/null
    relay_addr="/ip4/127.0.0.1/udp/$p2p_port/quic-v1/p2p/$peer_id"
    return
  fi
  wait_for_line "$OUT_DIR/$name.log" "libp2p relay listening on /ip4/127.0.0.1/tcp/$p2p_port$suffix/" > /dev/null
  relay_addr="/ip4/127.0.0.1/tcp/$p2p_port$suffix/p2p/$peer_id"
}

# js-libp2p's, with the same limits where it has them (see js_relay.mjs).
start_js() {
  local name="$1" transport="$2"
  "$node" --expose-gc --import "$interop/polyfill.mjs" "$here/js_relay.mjs" --transport "$transport" \
    > "$OUT_DIR/$name.log" 2>&1 &
  relay_pid=$!
  relay_addr="$(wait_for_line "$OUT_DIR/$name.log" 'js relay listening on /ip4/127.0.0.1/tcp/[0-9]+(/ws)?/p2p/12D3KooW[1-9A-HJ-NP-Za-km-z]+' | awk '{print $5}')"
  p2p_port="$(echo "$relay_addr" | cut -d/ -f5)"
}

results=()
for round in $(seq "$ROUNDS"); do
  start_ours "ours-$round" tcp
  drive "ours-$round" "$relay_addr" "$p2p_port"
  stop_relay
  start_js "js-$round" tcp
  drive "js-$round" "$relay_addr" "$p2p_port" --gc-signal
  stop_relay
  results+=("$OUT_DIR/ours-$round.json" "$OUT_DIR/js-$round.json")

  for transport in $TRANSPORTS; do
    [[ "$transport" == tcp ]] && continue
    ca=()
    [[ "$transport" == wss ]] && ca=(--ca "$tls/ca.pem")
    start_ours "ours-$transport-$round" "$transport"
    drive "ours-$transport-$round" "$relay_addr" "$p2p_port" --transport "$transport" "${ca[@]}"
    stop_relay
  done
  if [[ " $TRANSPORTS " == *" ws "* ]]; then
    start_js "js-ws-$round" ws
    drive "js-ws-$round" "$relay_addr" "$p2p_port" --gc-signal --transport ws
    stop_relay
  fi
done

"$node" "$here/report.mjs" "${results[@]}"
echo
"$node" "$here/transports_report.mjs" "$OUT_DIR" "$ROUNDS" $TRANSPORTS
echo "(raw results in $OUT_DIR)"
