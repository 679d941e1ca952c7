#!/usr/bin/env bash
# A throw-away Redis server for tests and benchmarks, on 127.0.0.1 only, with
# its config, pid file and log in a fresh temporary directory and nothing
# persisted (no RDB snapshots, no append-only file).
#
#   test-redis.sh start DIR [DIRECTIVE...]
#                               start on a free port; prints the URI, also in
#                               DIR/uri; each DIRECTIVE is a config line, e.g.
#                               "client-output-buffer-limit pubsub 0 0 0"
#   test-redis.sh restart DIR   stop, then start again on the same port
#   test-redis.sh halt DIR      stop; the files stay for resume
#   test-redis.sh resume DIR    start a halted server again on the same port
#   test-redis.sh stop DIR      stop; the server's directory and DIR are removed
#
# DIR only records the URI and where the server lives (DIR/server). Redis runs
# as whoever calls this, root included. Clients connect without a password.
set -euo pipefail
# shellcheck source=server-port.sh
source "$(dirname "${BASH_SOURCE[0]}")/server-port.sh"

command -v redis-server >/dev/null || { echo "redis-server is missing: run scripts/setup.sh --test" >&2; exit 1; }
command=${1:?start, restart, halt, resume or stop}
dir=${2:?directory}
shift 2

server_dir() { cat "$dir/server"; }

# Starts the server of $1 with its config and waits until it answers. Fails
# with status 1 when it does not come up (its port may be taken), with 2 when
# it refuses its config (said on standard error).
launch() {
  local server=$1 port
  port=$(sed -n 's/^port //p' "$server/redis.conf")
  rm -f "$server/redis.pid"
  : >"$server/redis.log"
  redis-server "$server/redis.conf" </dev/null >"$server/launch.out" 2>&1 || { cat "$server/launch.out" >&2; return 2; }
  # Bounded: 100 tries of 0.1 s. The pid file appears once the port is bound;
  # the server then answers PING (with NOAUTH when it wants a password).
  local answer
  for _ in $(seq 100); do
    answer=$(redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null || true)
    if [[ -s "$server/redis.pid" ]] && [[ "$answer" == PONG || "$answer" == NOAUTH* ]]; then
      return 0
    fi
    if grep -q -e "Could not create server TCP listening socket" -e "Address already in use" "$server/redis.log"; then
      return 1
    fi
    sleep 0.1
  done
  return 1
}

# Whether process $1 still runs. A zombie counts as gone: it holds no port,
# and in a container nobody may reap it for a while.
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [[ -n "$state" && "$state" != Z ]]
}

# Stops the server of $1 (TERM; KILL after 10 s) and waits for it to be gone.
halt_server() {
  local server=$1 pid
  [[ -s "$server/redis.pid" ]] || return 0
  pid=$(cat "$server/redis.pid")
  kill -TERM "$pid" 2>/dev/null || { rm -f "$server/redis.pid"; return 0; }
  for _ in $(seq 200); do
    running "$pid" || { rm -f "$server/redis.pid"; return 0; }
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    running "$pid" || break
    sleep 0.05
  done
  rm -f "$server/redis.pid"
}

case "$command" in
  start)
    mkdir -p "$dir"
    server=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-redis.XXXXXX")
    echo "$server" >"$dir/server"
    # A free port is found by trying: a port that answers is skipped, and the
    # server gives up on one that another process takes meanwhile.
    for _ in $(seq 20); do
      port=$(random_server_port)
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
      cat >"$server/redis.conf" <<CONF
bind 127.0.0.1
port $port
protected-mode yes
daemonize yes
pidfile $server/redis.pid
logfile $server/redis.log
dir $server
save ""
appendonly no
databases 16
CONF
      for directive in "$@"; do echo "$directive" >>"$server/redis.conf"; done
      status=0
      launch "$server" || status=$?
      if ((status == 0)); then
        echo "redis://127.0.0.1:$port" | tee "$dir/uri"
        exit 0
      fi
      ((status == 2)) && exit 1
      halt_server "$server"
    done
    echo "Redis did not start; its log:" >&2
    cat "$server/redis.log" >&2 || true
    exit 1
    ;;
  restart)
    server=$(server_dir)
    halt_server "$server"
    launch "$server" || { cat "$server/redis.log" >&2; exit 1; }
    ;;
  halt)
    halt_server "$(server_dir)"
    ;;
  resume)
    server=$(server_dir)
    launch "$server" || { cat "$server/redis.log" >&2; exit 1; }
    ;;
  stop)
    if [[ -f "$dir/server" ]]; then
      server=$(server_dir)
      halt_server "$server"
      rm -rf "$server"
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "unknown command: $command" >&2
    exit 2
    ;;
esac
