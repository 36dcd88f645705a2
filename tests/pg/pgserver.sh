#!/usr/bin/env bash
# Starts or stops a private PostgreSQL server for the tests: its own data folder, a socket
# in that folder and loopback TCP on a free port, run as an unprivileged user (initdb and
# the server refuse to run as root). Writes the connection string of its superuser to
# FOLDER/conninfo on success; on failure prints why and writes FOLDER/unavailable, so that
# the tests that need it skip with that reason.
#   pgserver.sh start FOLDER    pgserver.sh stop FOLDER    pgserver.sh restart FOLDER (same
#   data and port, after a stop)
set -uo pipefail
action=${1:?start or stop}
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

case "$action" in
start)
  rm -rf "$dir"
  mkdir -p "$dir"
  [ -n "$bindir" ] && [ -x "$bindir/initdb" ] || unavailable "initdb not found (install postgresql: scripts/setup-test)"
  data=$dir/data
  mkdir -p "$data"
  chmod 755 "$dir"
  [ ${#as_user[@]} -gt 0 ] && chown "$user" "$data" "$dir"
  "${as_user[@]}" "$bindir/initdb" -D "$data" -U spectools --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 || unavailable "initdb failed: $(tail -1 "$dir/initdb.log")"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 54329)
  # Only this machine's loopback and a socket in the folder; small and quick to start.
  echo "-k $dir -c listen_addresses=127.0.0.1 -p $port -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200 -c shared_buffers=32MB" > "$dir/options"
  "${as_user[@]}" "$bindir/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 -o "$(cat "$dir/options")" \
    start >"$dir/pg_ctl.log" 2>&1 || unavailable "the server did not start: $(tail -3 "$dir/server.log" | tr '\n' ' ')"
  echo "host=$dir port=$port user=spectools" > "$dir/conninfo"
  echo "$port" > "$dir/port"
  ;;
restart)
  "${as_user[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$(cat "$dir/options")" \
    start >"$dir/pg_ctl.log" 2>&1 || { echo "pgserver: restart failed" >&2; exit 1; }
  ;;
restart)
  "${as_user[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$(cat "$dir/options")" \
    start >"$dir/pg_ctl.log" 2>&1 || { echo "pgserver: restart failed" >&2; exit 1; }
  ;;
stop)
  [ -d "$dir/data" ] && [ -n "$bindir" ] && "${as_user[@]}" "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1
  exit 0
  ;;
*) echo "pgserver: start or stop" >&2; exit 2 ;;
esac
