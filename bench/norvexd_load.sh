#!/usr/bin/env bash
# Runs the fan-out load program against the built norvexd as a separate
# process: starts norvexd on a free port, passes the remaining arguments to
# fanout_load (with --connect and --server-pid filled in), then ends the
# server with SIGTERM. For example:
#   bash bench/norvexd_load.sh build --mode=both --receivers=1,10,100,1000 --payload=100,4096
#   bash bench/norvexd_load.sh build --mode=reflect --idle=10000 --receivers=1 --seconds=0.5
set -euo pipefail
build=${1:?usage: norvexd_load.sh <build dir> [fanout_load arguments]}
shift
build=$(cd "$build" && pwd)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
# exec: the server's pid is the subshell's
( cd "$work" && exec "$build/norvexd" port=0 display=debug catchsignals >"$work/norvexd.out" 2>&1 ) &
pid=$!
port=""
for _ in $(seq 1 500); do
  port=$(grep -o 'listening on port [0-9]*' "$work/norvexd.out" 2>/dev/null | grep -o '[0-9]*$' || true)
  [ -n "$port" ] && break
  sleep 0.01
done
if [ -z "$port" ]; then echo "norvexd did not start:"; cat "$work/norvexd.out"; kill "$pid" 2>/dev/null || true; exit 1; fi
echo "norvexd pid $pid on port $port"
status=0
"$build/fanout_load" --connect=127.0.0.1:"$port" --server-pid="$pid" "$@" || status=$?
kill -TERM "$pid"
wait "$pid" || status=$?
pid=""
tail -1 "$work/norvexd.out"
exit $status
