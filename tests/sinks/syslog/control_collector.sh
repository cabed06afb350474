#!/usr/bin/env bash
# Serves the tests' requests to stop, kill (SIGKILL), start (on the same
# ports), pause or resume the collector whose state is in DIR, so that a test
# can do it whatever it runs on, a Windows program under Wine included. A
# test writes "ID ACTION" to DIR/request; this answers "ID STATUS" in
# DIR/reply.
#
#   control_collector.sh DIR     (started and stopped by the other scripts)
set -u
here=$(cd "$(dirname "$0")" && pwd)
dir=$1

echo $$ >"$dir/control.pid"
# Sets pids to the collector's rsyslogd processes (see start_collector.sh);
# fails when there are none.
collector_pids() {
  local file
  pids=()
  for file in "$dir/rsyslogd.pid" "$dir/rsyslogd-relp.pid"; do
    [[ -s $file ]] && pids+=("$(<"$file")")
  done
  ((${#pids[@]} > 0))
}

# SIGKILL, as a crash would: nothing is flushed or closed in order. Returns
# once the processes are gone (or zombies nobody has reaped yet).
kill_collector() {
  local pid pids
  collector_pids || return 1
  for pid in "${pids[@]}"; do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == rsyslogd ]] || return 1
  done
  kill -KILL "${pids[@]}" || return 1
  for pid in "${pids[@]}"; do
    while [[ -e /proc/$pid && $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) != Z ]]; do
      sleep 0.01
    done
  done
  rm -f "$dir/rsyslogd.pid" "$dir/rsyslogd-relp.pid"
}

# SIGSTOP, answered only once every thread of the collector has stopped: a
# signal takes effect when its target next runs, and a collector still
# running for a moment after the answer would acknowledge what a test sends
# it "while paused". Gives up after 10 s.
pause_collector() {
  local pid task state tries
  collector_pids || return 1
  kill -STOP "${pids[@]}" || return 1
  for pid in "${pids[@]}"; do
    for task in /proc/"$pid"/task/*; do
      for ((tries = 0; tries < 1000; ++tries)); do
        # The state follows the thread's name, which may hold spaces and
        # parentheses: it is the field after the last ')'.
        state=$(sed -E 's/.*\) ([A-Za-z]).*/\1/' "$task/stat" 2>/dev/null) || break
        [[ -z $state || $state == T || $state == t || $state == Z ]] && break
        sleep 0.01
      done
      ((tries < 1000)) || return 1
    done
  done
}

while sleep 0.02; do
  [[ -f $dir/request ]] || continue
  read -r id action <"$dir/request"
  rm -f "$dir/request"
  case $action in
  stop) bash "$here/stop_collector.sh" "$dir" >>"$dir/control.log" 2>&1 ;;
  start) bash "$here/start_collector.sh" "$dir" --restart >>"$dir/control.log" 2>&1 ;;
  kill) kill_collector ;;
  pause) pause_collector ;;
  resume) collector_pids && kill -CONT "${pids[@]}" ;;
  *) false ;;
  esac
  echo "$id $?" >"$dir/reply.tmp"
  mv "$dir/reply.tmp" "$dir/reply"
done
