#!/usr/bin/env bash
# Starts an rsyslogd for the tests with its config, work directory, pid file,
# Unix socket and output in DIR, listening on 127.0.0.1 with imudp and imtcp,
# and returns once both ports take connections. Writes DIR/collector.env,
# whose KEY=value lines name the ports, the output file, the Unix socket and
# the directory, for the tests to read.
#
#   start_collector.sh DIR              fresh ports, empty output, and
#                                       control_collector.sh serving DIR
#   start_collector.sh DIR --restart    the ports and output of the last start
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
mode=${2:-}
env_file=$dir/collector.env
pidfile=$dir/rsyslogd.pid

mkdir -p "$dir"
# A collector left behind by a crashed run would hold the socket and ports.
if [[ $mode == --restart ]]; then
  bash "$here/stop_collector.sh" "$dir"
else
  bash "$here/stop_collector.sh" "$dir" --all
  rm -f "$dir/request" "$dir/reply"
  setsid bash "$here/control_collector.sh" "$dir" </dev/null >/dev/null 2>&1 &
fi

udp_port=0
tcp_port=0
if [[ $mode == --restart ]]; then
  udp_port=$(sed -n 's/^udp_port=//p' "$env_file")
  tcp_port=$(sed -n 's/^tcp_port=//p' "$env_file")
else
  rm -f "$env_file" "$dir/output.log"
fi

# The port (decimal) of the socket in /proc/net/$1 bound to 127.0.0.1 whose
# inode is one of rsyslogd's descriptors, in state $2 (TCP listening: 0A).
bound_port() {
  local table=$1 state=$2 pid=$3 inodes
  inodes=$(find "/proc/$pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null |
    sed 's/[^0-9]//g' | paste -sd'|')
  [[ -n $inodes ]] || return 1
  local hex
  hex=$(awk -v inodes="^($inodes)\$" -v state="$state" '
    $2 ~ /^0100007F:/ && $4 == state && $10 ~ inodes { print substr($2, 10); exit }
    ' "/proc/net/$table")
  [[ -n $hex ]] && echo $((16#$hex))
}

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A restart may find its old ports briefly taken; it tries again for a while.
attempts=1
[[ $mode == --restart ]] && attempts=10
for attempt in $(seq "$attempts"); do
  sed -e "s|@DIR@|$dir|g" -e "s|@UDP_PORT@|$udp_port|g" -e "s|@TCP_PORT@|$tcp_port|g" \
    "$here/rsyslog.conf.in" >"$dir/rsyslog.conf"
  rm -f "$pidfile"
  # Detached from the caller's streams and session, so CTest does not wait
  # for it and does not stop it with the setup test.
  setsid rsyslogd -n -f "$dir/rsyslog.conf" -i "$pidfile" \
    </dev/null >>"$dir/rsyslogd.log" 2>&1 &

  pid=
  udp=
  tcp=
  for _ in $(seq 100); do
    sleep 0.1
    [[ -n $pid ]] || pid=$(cat "$pidfile" 2>/dev/null || true)
    [[ -n $pid ]] || continue
    kill -0 "$pid" 2>/dev/null || break
    udp=$(bound_port udp 07 "$pid") || continue
    tcp=$(bound_port tcp 0A "$pid") || continue
    accepts "$tcp" && break
    tcp=
  done
  if [[ -n $udp && -n $tcp && ($udp_port == 0 || $udp == "$udp_port") &&
    ($tcp_port == 0 || $tcp == "$tcp_port") ]]; then
    cat >"$env_file" <<ENV
udp_port=$udp
tcp_port=$tcp
unix_socket=$dir/log.sock
output=$dir/output.log
dir=$dir
ENV
    echo "rsyslogd $pid: udp 127.0.0.1:$udp, tcp 127.0.0.1:$tcp, output $dir/output.log"
    exit 0
  fi
  echo "attempt $attempt: rsyslogd did not listen on udp ${udp:-?} and tcp ${tcp:-?}" >&2
  bash "$here/stop_collector.sh" "$dir"
  sleep 0.5
done
echo "rsyslogd did not start; its output:" >&2
tail -n 20 "$dir/rsyslogd.log" >&2
exit 1
