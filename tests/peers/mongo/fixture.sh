#!/usr/bin/env bash
# The MongoDB-wire test server as a CTest fixture.
#   fixture.sh start DIR   starts congo-server.mjs on a free port below the ephemeral range and
#                          writes its address to DIR/uri and its process id to DIR/pid
#   fixture.sh stop DIR    stops the server named by DIR/pid
# The port is claimed as the tests' own ports are: a lock on /tmp/dovretan-test-ports/<port>,
# held by the server process for its whole life. Without `npm ci` in this folder the start
# succeeds without a server (the tests then skip), unless CI=true: then it fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cmd="$1"
dir="$2"
case "$cmd" in
  start)
    mkdir -p "$dir"
    rm -f "$dir/uri" "$dir/pid"
    if [ ! -d "$here/node_modules/@push.rocks/smartmongo" ] || ! command -v node >/dev/null; then
      echo "test-mongo: not installed (run npm ci in tests/peers/mongo)" >&2
      [ "${CI:-}" = "true" ] && exit 1
      exit 0
    fi
    ports="${TMPDIR:-/tmp}/dovretan-test-ports"
    mkdir -p "$ports"
    for _ in $(seq 1 50); do
      port=$(( 12000 + RANDOM % 8000 ))
      exec 9>"$ports/$port"
      if ! flock -n 9; then exec 9>&-; continue; fi
      log="$dir/server.log"
      # Own session, no terminal, output to a file: CTest does not wait for it.
      PORT="$port" setsid node "$here/congo-server.mjs" >"$log" 2>&1 </dev/null &
      pid=$!
      exec 9>&-  # the server keeps the claim
      for _ in $(seq 1 200); do
        if grep -q '^READY' "$log" 2>/dev/null; then
          echo "$pid" >"$dir/pid"
          echo "mongodb://127.0.0.1:$port/" >"$dir/uri"
          echo "test-mongo: listening on 127.0.0.1:$port (pid $pid)"
          exit 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill "$pid" 2>/dev/null || true
      cat "$log" >&2
    done
    echo "test-mongo: did not start" >&2
    exit 1
    ;;
  stop)
    if [ -f "$dir/pid" ]; then
      kill "$(cat "$dir/pid")" 2>/dev/null || true
      rm -f "$dir/pid" "$dir/uri"
    fi
    ;;
  *)
    echo "usage: fixture.sh start|stop DIR" >&2
    exit 2
    ;;
esac
