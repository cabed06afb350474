#!/usr/bin/env bash
# Starts the tests' collector, two rsyslogd with their configs, work
# directories, pid files, Unix socket, certificates and output in DIR,
# listening on 127.0.0.1: one with imudp and imtcp (plain and over TLS), one
# with imrelp (plain and over TLS, and a port for bench/delivery_bench.cpp);
# returns once every port takes connections. Writes DIR/collector.env, whose
# KEY=value lines name the ports, the output files, the Unix socket, the
# certificates and the directory, for the tests to read.
#
#   start_collector.sh DIR              fresh ports, certificates and empty
#                                       output, and control_collector.sh
#                                       serving DIR
#   start_collector.sh DIR --restart    the ports and output of the last start
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
mode=${2:-}
env_file=$dir/collector.env
# Each process: its config template (in this directory) and its pid file.
declare -A conf=([main]=rsyslog.conf.in [relp]=rsyslog-relp.conf.in)
declare -A pidfile=([main]=$dir/rsyslogd.pid [relp]=$dir/rsyslogd-relp.pid)

mkdir -p "$dir" "$dir/relp-work"
# A collector left behind by a crashed run would hold the socket and ports.
if [[ $mode == --restart ]]; then
  bash "$here/stop_collector.sh" "$dir"
else
  bash "$here/stop_collector.sh" "$dir" --all
  rm -f "$dir/request" "$dir/reply"
  setsid bash "$here/control_collector.sh" "$dir" </dev/null >/dev/null 2>&1 &
fi

# imudp and imtcp take port 0 and say which port they got (imtcp in the file
# its listenPortFileName names); imrelp can do neither, so free ports are
# picked for it, below the kernel's range for outgoing connections.
tcp_names=(tcp tls tls_wrong_name tls_expired tls_other_ca tls_mutual)
relp_names=(relp relp_tls relp_mutual relp_queued)
declare -A port
if [[ $mode == --restart ]]; then
  for name in udp "${tcp_names[@]}" "${relp_names[@]}"; do
    port[$name]=$(sed -n "s/^${name}_port=//p" "$env_file")
  done
else
  rm -f "$env_file" "$dir"/*.log
  rm -rf "$dir/certs"
  bash "$here/make_certificates.sh" "$dir/certs"
fi

# Sets picked to a port that no TCP socket uses and none of `port` has.
pick_port() {
  local candidate hex
  for _ in $(seq 1000); do
    candidate=$((20000 + RANDOM % 12000))
    hex=$(printf '%04X' "$candidate")
    if grep -q ":$hex " /proc/net/tcp /proc/net/tcp6 2>/dev/null ||
      [[ " ${port[*]} " == *" $candidate "* ]]; then
      continue
    fi
    picked=$candidate
    return 0
  done
  return 1
}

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

# The ports (decimal) on which process $1 listens for TCP on 127.0.0.1.
listening_ports() {
  local inodes
  inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null |
    sed 's/[^0-9]//g' | paste -sd'|')
  [[ -n $inodes ]] || return 0
  awk -v inodes="^($inodes)\$" '
    $2 ~ /^0100007F:/ && $4 == "0A" && $10 ~ inodes { print substr($2, 10) }
    ' /proc/net/tcp | while read -r hex; do echo $((16#$hex)); done
}

# A restart may find its old ports briefly taken, and a fresh start may lose
# a picked port to another program; either tries again for a while.
attempts=3
[[ $mode == --restart ]] && attempts=10
for attempt in $(seq "$attempts"); do
  if [[ $mode != --restart ]]; then
    port=([udp]=0)
    for name in "${tcp_names[@]}"; do port[$name]=0; done
    for name in "${relp_names[@]}"; do
      pick_port
      port[$name]=$picked
    done
  fi
  substitutions=(-e "s|@DIR@|$dir|g")
  for name in "${!port[@]}"; do
    substitutions+=(-e "s|@${name^^}_PORT@|${port[$name]}|g")
  done
  rm -f "${pidfile[@]}" "$dir"/*.port
  for process in main relp; do
    sed "${substitutions[@]}" "$here/${conf[$process]}" >"$dir/${conf[$process]%.in}"
    # Detached from the caller's streams and session, so CTest does not wait
    # for it and does not stop it with the setup test.
    setsid rsyslogd -n -f "$dir/${conf[$process]%.in}" -i "${pidfile[$process]}" \
      </dev/null >>"$dir/rsyslogd.log" 2>&1 &
  done

  declare -A pid=()
  declare -A found=()
  for _ in $(seq 100); do
    sleep 0.1
    waiting=''
    gone=''
    for process in main relp; do
      [[ -n ${pid[$process]:-} ]] || pid[$process]=$(cat "${pidfile[$process]}" 2>/dev/null || true)
      if [[ -z ${pid[$process]} ]]; then
        waiting=1
      elif ! kill -0 "${pid[$process]}" 2>/dev/null; then
        gone=1
      fi
    done
    [[ -z $gone ]] || break
    [[ -z $waiting ]] || continue
    [[ -n ${found[udp]:-} ]] || found[udp]=$(bound_port udp 07 "${pid[main]}") || continue
    # imtcp writes its port file only when it picked the port.
    for name in "${tcp_names[@]}" "${relp_names[@]}"; do
      if [[ ${port[$name]} != 0 ]]; then
        found[$name]=${port[$name]}
      elif [[ -z ${found[$name]:-} ]]; then
        found[$name]=$(cat "$dir/$name.port" 2>/dev/null || true)
      fi
    done
    listening=" $({ listening_ports "${pid[main]}"; listening_ports "${pid[relp]}"; } | paste -sd' ') "
    ready=1
    for name in "${tcp_names[@]}" "${relp_names[@]}"; do
      if [[ -z ${found[$name]} || $listening != *" ${found[$name]} "* ]]; then
        ready=
        break
      fi
    done
    [[ -n $ready ]] && break
  done
  ok=${ready:-}
  for name in "${!port[@]}"; do
    if [[ -z ${found[$name]:-} || (${port[$name]} != 0 && ${found[$name]} != "${port[$name]}") ]]; then
      ok=
    fi
  done
  if [[ -n $ok ]]; then
    {
      for name in udp "${tcp_names[@]}" "${relp_names[@]}"; do
        echo "${name}_port=${found[$name]}"
      done
      cat <<ENV
unix_socket=$dir/log.sock
output=$dir/output.log
relp_output=$dir/relp.log
relp_queued_output=$dir/relp-queued.log
ca_file=$dir/certs/ca.pem
client_cert=$dir/certs/client.pem
client_key=$dir/certs/client.key
dir=$dir
ENV
    } >"$env_file.tmp"
    mv "$env_file.tmp" "$env_file"
    echo "rsyslogd ${pid[main]} and ${pid[relp]} (RELP):" \
      "$(grep _port= "$env_file" | paste -sd' '), output in $dir"
    exit 0
  fi
  echo "attempt $attempt: rsyslogd did not listen on every port:" \
    "$(for n in "${!port[@]}"; do printf '%s=%s ' "$n" "${found[$n]:-?}"; done)" >&2
  bash "$here/stop_collector.sh" "$dir"
  sleep 0.5
done
echo "rsyslogd did not start; its output:" >&2
tail -n 20 "$dir/rsyslogd.log" >&2
exit 1
