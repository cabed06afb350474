#!/usr/bin/env bash
# Starts a systemd-journald of its own for the journal tests: a journal
# namespace unique to DIR, so that the tests neither see nor touch the
# machine's journal, and returns once its socket is there. Writes
# DIR/journal.env, whose KEY=value lines name the socket, the namespace (for
# journalctl --namespace), DIR and the folder of these scripts (for a test
# that stops and starts the journal itself), or, where no journald can run
# here (not Linux, no systemd package, not root), the reason, which the
# tests give when they skip.
#
#   start_journal.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
env_file=$dir/journal.env
mkdir -p "$dir"
bash "$here/stop_journal.sh" "$dir"
rm -f "$env_file"

journald=
for candidate in /lib/systemd/systemd-journald /usr/lib/systemd/systemd-journald; do
  if [[ -x $candidate ]]; then
    journald=$candidate
    break
  fi
done
unavailable() {
  echo "unavailable=$1" >"$env_file"
  echo "journal tests will be skipped: $1" >&2
  exit 0
}
[[ -n $journald ]] || unavailable "no systemd-journald (Debian package systemd)"
[[ $(id -u) -eq 0 ]] || unavailable "systemd-journald runs standalone only as root"
command -v journalctl >/dev/null || unavailable "no journalctl"
[[ -s /etc/machine-id ]] || unavailable "no /etc/machine-id"

namespace="tavik-test-$(printf '%s' "$dir" | md5sum | cut -c1-12)"
socket=/run/systemd/journal.$namespace/socket
rm -rf "/run/systemd/journal.$namespace" "/var/log/journal/$(</etc/machine-id).$namespace"
setsid "$journald" "$namespace" </dev/null >"$dir/journald.log" 2>&1 &
echo $! >"$dir/journald.pid"
for _ in $(seq 100); do
  [[ -S $socket ]] && break
  sleep 0.1
done
if [[ ! -S $socket ]]; then
  echo "systemd-journald did not open $socket in 10 s:" >&2
  cat "$dir/journald.log" >&2
  exit 1
fi
printf 'socket=%s\nnamespace=%s\ndir=%s\nscripts=%s\n' "$socket" "$namespace" "$dir" "$here" \
  >"$env_file"
