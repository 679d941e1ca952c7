#!/usr/bin/env bash
# A throw-away PostgreSQL 15 server for tests and benchmarks, on 127.0.0.1
# only, with its data, socket and log in a fresh temporary directory.
#
#   test-postgres.sh start DIR [SETTING=VALUE...]  initdb + start; prints the URI, also in DIR/uri
#   test-postgres.sh restart DIR                     fast stop, then start again on the same port
#   test-postgres.sh halt DIR                        fast stop; the files stay for resume
#   test-postgres.sh resume DIR                      start a halted server again on the same port
#   test-postgres.sh stop DIR                        fast stop; the server's directory and DIR are removed
#
# DIR only records the URI and where the server lives (DIR/server). The server
# refuses to run as root, so under root it runs as the `postgres` user that
# Debian's package creates, in a directory it owns under the system's
# temporary directory (DIR itself may be out of that user's reach). Clients
# connect without a password (trust, loopback only) as that user.
set -euo pipefail
# shellcheck source=server-port.sh
source "$(dirname "${BASH_SOURCE[0]}")/server-port.sh"

bin=/usr/lib/postgresql/15/bin
[[ -x "$bin/initdb" ]] || { echo "PostgreSQL 15 is missing: run scripts/setup.sh --test" >&2; exit 1; }
command=${1:?start, restart, halt, resume or stop}
dir=${2:?directory}
shift 2

as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_ctl_run() {
  local server
  server=$(cat "$dir/server")
  as_owner "$bin/pg_ctl" -D "$server/data" -l "$server/server.log" -w -t 60 "$@" >/dev/null
}

case "$command" in
  start)
    mkdir -p "$dir"
    server=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-postgres.XXXXXX")
    echo "$server" >"$dir/server"
    user=$(id -un)
    if [[ $(id -u) -eq 0 ]]; then
      user=postgres
      chown postgres: "$server"
    fi
    as_owner "$bin/initdb" -D "$server/data" -U "$user" --auth=trust --encoding=UTF8 --locale=C.UTF-8 >/dev/null
    {
      echo "listen_addresses = '127.0.0.1'"
      echo "unix_socket_directories = '$server'"
      echo "max_connections = 200"
      for setting in "$@"; do echo "${setting%%=*} = ${setting#*=}"; done
    } >>"$server/data/postgresql.conf"
    # A free port is found by trying: the server fails to start on a taken one.
    for _ in $(seq 20); do
      port=$(random_server_port)
      echo "port = $port" >>"$server/data/postgresql.conf"
      if pg_ctl_run start; then
        echo "postgresql://$user@127.0.0.1:$port/postgres" | tee "$dir/uri"
        exit 0
      fi
    done
    echo "PostgreSQL did not start; its log:" >&2
    cat "$server/server.log" >&2
    exit 1
    ;;
  restart)
    pg_ctl_run -m fast restart
    ;;
  halt)
    pg_ctl_run -m fast stop
    ;;
  resume)
    pg_ctl_run start
    ;;
  stop)
    if [[ -f "$dir/server" ]]; then
      pg_ctl_run -m fast stop || true
      rm -rf "$(cat "$dir/server")"
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "unknown command: $command" >&2
    exit 2
    ;;
esac
