#!/usr/bin/env bash
# Stops the tests' systemd-journald whose state is in DIR, by the pid in its
# pid file, and removes its namespace's socket folder and journal files.
#
#   stop_journal.sh DIR
set -euo pipefail
dir=$1
pidfile=$dir/journald.pid
if [[ -s $pidfile ]]; then
  pid=$(<"$pidfile")
  # The pid may have been reused since a crashed run: only a journald is ours.
  if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == systemd-journal ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
fi
if [[ -s $dir/journal.env ]]; then
  namespace=$(sed -n 's/^namespace=//p' "$dir/journal.env")
  if [[ -n $namespace && -s /etc/machine-id ]]; then
    rm -rf "/run/systemd/journal.$namespace" "/var/log/journal/$(</etc/machine-id).$namespace"
  fi
fi
