#!/usr/bin/env bash
# Load test of the server store on a private server on this machine (loopback and a local
# socket only): one writer replacing spectra while 8 readers run the programs.
# Usage: bench/pgload/run.sh [BUILD_DIR] [SECONDS] [READERS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${BUILD_DIR:-$root/build}}" && pwd)
seconds=${2:-10}
readers=${3:-8}
work=$(mktemp -d)
chmod 755 "$work"
trap '"$root/tests/pg/pgserver.sh" remove "$work/srv"; rm -rf "$work"' EXIT
"$root/tests/pg/pgserver.sh" start "$work/srv"
[ -f "$work/srv/conninfo" ] || { echo "no server: $(cat "$work/srv/unavailable")"; exit 1; }
"$build/bench/pgload/pgload" "$(cat "$work/srv/conninfo") dbname=postgres" "$build/bin" "$seconds" "$readers"
