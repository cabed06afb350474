#!/usr/bin/env bash
# Stops the test collector whose state is in DIR, each rsyslogd by the pid in
# its pid file, and waits until they are gone; with --all, also the script that serves the
# tests' requests (control_collector.sh).
#
#   stop_collector.sh DIR [--all]
set -euo pipefail
dir=$1

if [[ ${2:-} == --all && -s $dir/control.pid ]]; then
  control=$(<"$dir/control.pid")
  # Only the script of this directory, not a process that reused its pid.
  if tr '\0' ' ' <"/proc/$control/cmdline" 2>/dev/null |
    grep -q "control_collector.sh $dir"; then
    kill -TERM "$control" 2>/dev/null || true
  fi
  rm -f "$dir/control.pid"
fi

# Each rsyslogd of the collector (see start_collector.sh), by its pid file.
for pidfile in "$dir/rsyslogd.pid" "$dir/rsyslogd-relp.pid"; do
  [[ -s $pidfile ]] || continue
  pid=$(<"$pidfile")
  # The pid may have been reused since a crashed run: only an rsyslogd is ours.
  if [[ $(cat "/proc/$pid/comm" 2>/dev/null) != rsyslogd ]]; then
    rm -f "$pidfile"
    continue
  fi
  # A paused collector (see control_collector.sh) must run to stop.
  kill -CONT "$pid" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "rsyslogd $pid did not stop in 10 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
  rm -f "$pidfile"
done
