#!/usr/bin/env bash
# Abuse benchmark of the relay node: under each attack below, how long does
# a fresh peer take to dial the relay and finish Noise, Yamux and identify?
# The target is under 1 s.
#
#   bench/p2p/abuse.sh [path/to/tarnwick-relay]
#
# Runs, each on a fresh relay (RUNS picks some, by name):
#   defaults   one host (127.0.0.2) keeps 1,000 silent TCP sockets open,
#              replacing each one the relay closes, and another (127.0.0.3)
#              dials 4,000 Noise+Yamux connections (it gets its 256, the rest
#              is refused); the fresh peer dials from 127.0.0.4.
#   wide       the same with --p2p-max-conns-per-ip 4096, so that 4,000
#              connections are really held and the table is nearly full.
#   idle-fill  17 hosts (127.0.0.2..18) × 256 idle Noise+Yamux connections:
#              more than the 4,096 places; each host dials again for every
#              connection the relay closes. The fresh peer dials from
#              127.0.0.20 and must take an idle connection's place.
#   nat-mate   one host (127.0.0.4) keeps 200 silent sockets open, replacing
#              each one closed, more than the 64 set-ups an address may run;
#              the fresh peer dials from that same address.
#   websocket  a WebSocket listener: one host (127.0.0.2) keeps 1,000 silent
#              sockets and 1,000 that sent half an upgrade request open,
#              replacing each one the relay closes; the fresh peer dials over
#              WebSocket (upgrade, Noise, Yamux, identify) from 127.0.0.4.
# Each run first times the fresh peer on the idle relay (the anchor), then
# under the load; the ratio of the two is the figure, the absolute times are
# for the 1 s target. Counts can be changed with SILENT, CONNECTIONS, HOSTS,
# PER_HOST, MATE_SILENT, HALF_UPGRADE and ROUNDS; results stay in $OUT_DIR.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
binary="$(realpath -m "${1:-$root/build/tarnwick-relay}")"
interop="$root/tests/interop"
SILENT="${SILENT:-1000}"
CONNECTIONS="${CONNECTIONS:-4000}"
ROUNDS="${ROUNDS:-20}"
HOSTS="${HOSTS:-17}"
PER_HOST="${PER_HOST:-256}"
MATE_SILENT="${MATE_SILENT:-200}"
HALF_UPGRADE="${HALF_UPGRADE:-1000}"
RUNS="${RUNS:-defaults wide idle-fill nat-mate websocket}"
OUT_DIR="${OUT_DIR:-$(mktemp -d -t tarnwick-p2p-abuse-XXXXXX)}"
mkdir -p "$OUT_DIR"

if [[ ! -x "$binary" ]]; then
  echo "no relay binary at $binary (build the tarnwick-relay target first)" >&2
  exit 1
fi
if [[ ! -d "$interop/node_modules/libp2p" ]]; then
  (cd "$interop" && npm ci --no-audit --no-fund)
fi

# Every socket is a descriptor on both sides; the relay and node inherit this.
hard="$(ulimit -Hn)"
want=20000
if [[ "$hard" != unlimited && "$hard" -lt "$want" ]]; then want="$hard"; fi
ulimit -n "$want"
echo "open files limit: $(ulimit -n)" >&2

node_run=(node --import "$interop/polyfill.mjs")
relay_pid=""
load_pid=""

stop_all() {
  for pid in "$load_pid" "$relay_pid"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  load_pid=""
  relay_pid=""
}
trap stop_all EXIT

# A port free on every address, below the ephemeral range: the load's
# thousands of outgoing sockets (and their TIME_WAIT remains) take ports from
# that range, which a relay listening on 0.0.0.0 could then not bind.
free_port() {
  node -e '
    const net = require("net")
    const tryPort = () => {
      const port = 20000 + Math.floor(Math.random() * 12000)
      const s = net.createServer()
      s.once("error", tryPort)
      s.listen(port, "0.0.0.0", () => { console.log(port); s.close() })
    }
    tryPort()'
}

# Waits up to `tries` tenths of a second for a pattern in a file; prints the first match.
wait_for_line() {
  local file="$1" pattern="$2" tries="${3:-150}" pid="$4"
  for _ in $(seq "$tries"); do
    if grep -qE "$pattern" "$file"; then grep -oE "$pattern" "$file" | head -n1; return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "no '$pattern' in $file:" >&2
  tail -n 20 "$file" >&2
  return 1
}

# run NAME "LOAD OPTIONS" PROBE_SOURCE TRANSPORT [relay options...]
run() {
  local name="$1" load_options="$2" probe_source="$3" transport="$4"; shift 4
  local p2p_port http_port peer_id addr suffix="" listen
  p2p_port="$(free_port)"
  http_port="$(free_port)"
  listen=(--p2p-port "$p2p_port")
  if [[ "$transport" == ws ]]; then
    suffix=/ws
    listen=(--p2p-listen "/ip4/127.0.0.1/tcp/$p2p_port/ws")
  fi
  (cd "$OUT_DIR" && exec env NO_COLOR=1 "$binary" --listen "127.0.0.1:$http_port" --mode stateless \
    "${listen[@]}" "$@" > "$OUT_DIR/$name.relay.log" 2>&1) &
  relay_pid=$!
  peer_id="$(wait_for_line "$OUT_DIR/$name.relay.log" 'Relay PeerId: 12D3KooW[1-9A-HJ-NP-Za-km-z]+' 150 "$relay_pid" | awk '{print $3}')"
  wait_for_line "$OUT_DIR/$name.relay.log" "libp2p relay listening on /ip4/127.0.0.1/tcp/$p2p_port$suffix/" 150 "$relay_pid" > /dev/null
  addr="/ip4/127.0.0.1/tcp/$p2p_port$suffix/p2p/$peer_id"
  echo "== $name: relay at $addr (pid $relay_pid) $*" >&2

  "${node_run[@]}" "$here/abuse_probe.mjs" --relay "$addr" --pid "$relay_pid" --rounds "$ROUNDS" \
    --source "$probe_source" --transport "$transport" --label idle > "$OUT_DIR/$name.idle.json"

  # shellcheck disable=SC2086 # the load's options are words
  "${node_run[@]}" "$here/abuse_load.mjs" --relay "$addr" --port "$p2p_port" $load_options \
    > "$OUT_DIR/$name.load.jsonl" 2> "$OUT_DIR/$name.load.log" &
  load_pid=$!
  wait_for_line "$OUT_DIR/$name.load.jsonl" '"ready":true' 3000 "$load_pid" > /dev/null

  "${node_run[@]}" "$here/abuse_probe.mjs" --relay "$addr" --pid "$relay_pid" --rounds "$ROUNDS" \
    --source "$probe_source" --transport "$transport" --label loaded > "$OUT_DIR/$name.loaded.json"
  kill -USR2 "$load_pid"
  sleep 0.5
  tail -n 1 "$OUT_DIR/$name.load.jsonl" > "$OUT_DIR/$name.load_end.json"
  grep -cE 'WARN .*libp2p relay (refused|closed)' "$OUT_DIR/$name.relay.log" > "$OUT_DIR/$name.warn_lines" || true
  stop_all
}

hosts="$(seq -s, -f '127.0.0.%g' 2 $((HOSTS + 1)))"
for name in $RUNS; do
  case "$name" in
    defaults) run defaults "--silent $SILENT --connections $CONNECTIONS" 127.0.0.4 tcp ;;
    wide) run wide "--silent $SILENT --connections $CONNECTIONS" 127.0.0.4 tcp --p2p-max-conns-per-ip 4096 ;;
    idle-fill) run idle-fill "--silent 0 --connections $((HOSTS * PER_HOST)) --crowd-source $hosts --redial" 127.0.0.20 tcp ;;
    nat-mate) run nat-mate "--silent $MATE_SILENT --silent-source 127.0.0.4 --connections 0" 127.0.0.4 tcp ;;
    websocket) run websocket "--silent $SILENT --half-upgrade $HALF_UPGRADE --connections 0" 127.0.0.4 ws ;;
    *) echo "unknown run '$name' (defaults, wide, idle-fill, nat-mate, websocket)" >&2; exit 2 ;;
  esac
done

node "$here/abuse_report.mjs" "$OUT_DIR" $RUNS
echo "(raw results in $OUT_DIR)"
