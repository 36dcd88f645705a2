#!/usr/bin/env bash
# Starts or stops a private PostgreSQL server for the tests, run as an unprivileged user
# (initdb and the server refuse to run as root): its data and its socket in a folder of its
# own under the system's temporary folder (reachable by that user whatever the rights of
# the build tree, and a short socket path), TCP on the loopback only, on a free port.
# On success FOLDER/conninfo holds the connection string of its superuser; on failure the
# reason is printed and written to FOLDER/unavailable, so that the tests that need the
# server skip with that reason.
#   pgserver.sh start FOLDER    pgserver.sh stop FOLDER
#   pgserver.sh restart FOLDER  (the same data and port, after a stop)
#   pgserver.sh remove FOLDER   (stop, and remove the server's folder)
set -uo pipefail
action=${1:?start, stop or restart}
dir=${2:?folder}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  user=nobody
  id postgres >/dev/null 2>&1 && user=postgres
  as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --)
fi

unavailable() {
  echo "pgserver: no PostgreSQL server for the tests: $*" >&2
  mkdir -p "$dir"
  echo "$*" > "$dir/unavailable"
  exit 0
}

home() { cat "$dir/home" 2>/dev/null; }

case "$action" in
start)
  [ -n "$(home)" ] && [ -d "$(home)/data" ] && "${as_user[@]}" "$bindir/pg_ctl" -D "$(home)/data" -m fast -w stop >/dev/null 2>&1
  [ -n "$(home)" ] && rm -rf "$(home)"
  rm -rf "$dir"
  mkdir -p "$dir"
  [ -n "$bindir" ] && [ -x "$bindir/initdb" ] || unavailable "initdb not found (install postgresql: scripts/setup-test)"
  srv=$(mktemp -d "${TMPDIR:-/tmp}/spectools-pg-XXXXXX") || unavailable "cannot make a folder for the server"
  echo "$srv" > "$dir/home"
  chmod 755 "$srv"
  mkdir -p "$srv/data"
  [ ${#as_user[@]} -gt 0 ] && chown "$user" "$srv" "$srv/data"
  "${as_user[@]}" "$bindir/initdb" -D "$srv/data" -U spectools --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 || unavailable "initdb failed: $(tail -1 "$dir/initdb.log")"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 54329)
  # Only this machine's loopback and a socket in the server's folder; small and quick.
  echo "-k $srv -c listen_addresses=127.0.0.1 -p $port -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200 -c shared_buffers=32MB" > "$dir/options"
  "${as_user[@]}" "$bindir/pg_ctl" -D "$srv/data" -l "$srv/server.log" -w -t 60 -o "$(cat "$dir/options")" \
    start >"$dir/pg_ctl.log" 2>&1 || unavailable "the server did not start: $(tail -3 "$srv/server.log" | tr '\n' ' ')"
  echo "host=$srv port=$port user=spectools" > "$dir/conninfo"
  echo "$port" > "$dir/port"
  ;;
restart)
  "${as_user[@]}" "$bindir/pg_ctl" -D "$(home)/data" -l "$(home)/server.log" -w -t 60 -o "$(cat "$dir/options")" \
    start >"$dir/pg_ctl.log" 2>&1 || { echo "pgserver: restart failed" >&2; exit 1; }
  ;;
stop)
  # A fast stop: the sessions are ended and their transactions rolled back.
  srv=$(home)
  [ -n "$srv" ] && [ -d "$srv/data" ] && [ -n "$bindir" ] && "${as_user[@]}" "$bindir/pg_ctl" -D "$srv/data" -m fast -w stop >/dev/null 2>&1
  exit 0
  ;;
remove)
  srv=$(home)
  [ -n "$srv" ] && [ -d "$srv/data" ] && [ -n "$bindir" ] && "${as_user[@]}" "$bindir/pg_ctl" -D "$srv/data" -m fast -w stop >/dev/null 2>&1
  case "$srv" in "${TMPDIR:-/tmp}"/spectools-pg-*) rm -rf "$srv" ;; esac
  exit 0
  ;;
*) echo "pgserver: start, stop, restart or remove" >&2; exit 2 ;;
esac
