#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the broker's tests and demo.
#
#   scripts/pg.sh start [DIR]   makes a cluster in DIR (default: a new temporary folder),
#                               listening on a Unix socket in DIR and on 127.0.0.1 at a
#                               free port; prints the folder on the first line and the
#                               broker address on the second, and writes DIR/env
#                               (QLX_BROKER=..., for `. DIR/env`)
#   scripts/pg.sh stop DIR      stops that cluster and removes DIR
#   scripts/pg.sh restart|down|up DIR
#                               crashes and restarts its server, or only crashes it, or
#                               starts it again (the fault tests)
#   scripts/pg.sh start-for-tests DIR
#                               as start, but succeeds also when no cluster can be
#                               started: the reason is then in DIR/unavailable, and the
#                               tests that need the cluster report themselves skipped
#
# The server refuses to run as root, so as root the cluster belongs to the user
# `postgres` (made by the Debian package). The broker connects as `broker`, a role that
# owns the database `qlx` and nothing else: no superuser, no role or database creation.
set -euo pipefail

bin=${PG_BIN:-}
if [ -z "$bin" ]; then
  for d in /usr/lib/postgresql/*/bin; do [ -x "$d/initdb" ] && bin=$d; done
fi
have_server() {
  [ -n "$bin" ] && [ -x "$bin/initdb" ] ||
    { echo "pg.sh: no PostgreSQL server installed (initdb not found)" >&2; return 3; }
}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start() {
  have_server || exit 3
  local dir=${1:-}
  [ -n "$dir" ] || dir=$(mktemp -d /tmp/qlxpg.XXXXXX)
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || { echo "pg.sh: as root a user 'postgres' is needed" >&2; exit 3; }
    chown postgres "$dir"
  fi
  chmod 700 "$dir"
  local port password
  port=$(free_port)
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --no-instructions >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 3; }
  # In the configuration rather than on the command line, so that down/up keep them.
  printf "unix_socket_directories = '%s'\nlisten_addresses = '127.0.0.1'\nport = %s\nmax_connections = 200\n" \
    "$dir" "$port" | as_owner tee -a "$dir/data/postgresql.conf" >/dev/null
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start >/dev/null ||
    { cat "$dir/server.log" >&2; exit 3; }
  as_owner "$bin/psql" -h "$dir" -p "$port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 <<SQL >/dev/null
CREATE ROLE broker LOGIN PASSWORD '$password';
CREATE DATABASE qlx OWNER broker;
REVOKE ALL ON DATABASE qlx FROM PUBLIC;
GRANT CONNECT, TEMPORARY ON DATABASE qlx TO broker;
SQL
  local uri="postgresql://broker:$password@127.0.0.1:$port/qlx"
  printf 'QLX_BROKER=%s\nPG_DIR=%s\nPG_PORT=%s\n' "$uri" "$dir" "$port" >"$dir/env"
  chmod 644 "$dir/env"
  echo "$dir"
  echo "$uri"
}

stop() {
  local dir=${1:?usage: pg.sh stop DIR}
  [ -d "$dir/data" ] && have_server 2>/dev/null && as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  start-for-tests)
    dir=${2:?usage: pg.sh start-for-tests DIR}
    stop "$dir"
    mkdir -p "$dir"
    if ! (start "$dir") >"$dir/start.out" 2>"$dir/start.err"; then
      reason=$(grep -v '^$' "$dir/start.err" | tail -n 1)
      echo "${reason:-pg.sh start failed}" >"$dir/unavailable"
      echo "no PostgreSQL cluster: ${reason:-pg.sh start failed}"
    fi
    exit 0 ;;
  stop) stop "${2:-}" ;;
  # The server alone, keeping the cluster: a crash (immediate), down, up again.
  restart) as_owner "$bin/pg_ctl" -D "${2:?usage: pg.sh restart DIR}/data" -m immediate -w restart >/dev/null ;;
  down) as_owner "$bin/pg_ctl" -D "${2:?usage: pg.sh down DIR}/data" -m immediate -w stop >/dev/null ;;
  up) as_owner "$bin/pg_ctl" -D "${2:?usage: pg.sh up DIR}/data" -l "$2/server.log" -w start >/dev/null ;;
  *) echo "usage: pg.sh start [DIR] | stop DIR | restart DIR | down DIR | up DIR" >&2; exit 2 ;;
esac
