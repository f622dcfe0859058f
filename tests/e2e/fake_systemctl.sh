#!/bin/sh
# A stand-in for systemctl in the agent's end-to-end tests, mounted over /usr/bin/systemctl
# inside the test's own mount namespace. It really starts and stops the unit's process, keeping
# its state below $FAKE_SYSTEMD_DIR (the test's temporary directory):
#   <unit>.service  the command line to run (one line, words split by the shell)
#   <unit>.pid      the running process, <unit>.log its output, calls: one line per call
# Verbs: start, stop, restart, kill, is-active, and daemon-reload, enable and disable, which
# are only recorded; options before "--" are ignored, the unit name is the last argument. Like
# systemd, starting a running unit and stopping a stopped one succeed.
set -u
dir=${FAKE_SYSTEMD_DIR:?}
verb=$1
for unit; do :; done
echo "$verb $unit" >> "$dir/calls"
pidfile=$dir/$unit.pid

alive() {
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile")
  [ -r "/proc/$pid/stat" ] || return 1
  # A zombie has ended.
  state=$(sed 's/^.*) \(.\).*$/\1/' "/proc/$pid/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}

start() {
  alive && return 0
  if [ ! -f "$dir/$unit.service" ]; then
    echo "Failed to start $unit.service: Unit $unit.service not found." >&2
    exit 5
  fi
  # Detached from the caller's pipes, as a service is.
  # shellcheck disable=SC2046
  setsid $(cat "$dir/$unit.service") < /dev/null >> "$dir/$unit.log" 2>&1 &
  echo $! > "$pidfile"
}

stop() {
  if alive; then
    kill -TERM "$pid"
    i=0
    while alive && [ $i -lt 200 ]; do
      sleep 0.05
      i=$((i + 1))
    done
    alive && kill -KILL "$pid"
  fi
  rm -f "$pidfile"
}

case $verb in
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
  kill) alive && kill -KILL "$pid"; rm -f "$pidfile" ;;
  is-active) alive || exit 3 ;;
  daemon-reload | enable | disable) ;;
  *) echo "Unknown command verb $verb." >&2; exit 1 ;;
esac
exit 0
