#!/usr/bin/env bash
# How long a program that includes <tavik/tavik.h> takes to compile, beside
# the same program written with spdlog's compiled library (Debian's
# libspdlog-dev, with the external {fmt}): a rotating file logger that is
# asynchronous and one formatted call. For each, the lines the preprocessor
# gives, and the time of a compile to an object file at -O2, several rounds
# taken in turn (tavik, spdlog, tavik, spdlog ...); prints the medians and
# their ratio as a Markdown table.
#
#   bench/compile_time.sh [--rounds N] [BUILD_TREE | INSTALL_PREFIX]
#
# A build tree (build/default by default) is installed with
# `cmake --install` into a temporary prefix, and the program is compiled
# against that install alone, which also checks that the installed headers
# are enough. The compiler is $CXX, else g++.
#
# A report, never a gate: it exits 0 whatever it finds (without spdlog, or
# when a program fails to compile, it says so), since a busy machine's
# times say little on their own.
set -uo pipefail
# Whatever happens, even an error this script did not foresee, it ends with
# status 0 (the temporary folder, once made, is removed on the way out).
work=
# shellcheck disable=SC2317  # run by the EXIT trap
finish() {
  local status=$?
  if [ -n "$work" ]; then
    rm -rf "$work"
  fi
  if [ "$status" -ne 0 ]; then
    echo "compile_time: stopped by an error (status $status); nothing more measured"
  fi
  exit 0
}
trap finish EXIT
cd "$(dirname "$0")/.." || exit 0

rounds=5
target=build/default
while (($#)); do
  case $1 in
    --rounds)
      rounds=${2:-}
      shift
      if (($#)); then
        shift
      fi
      ;;
    -h | --help)
      sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      target=$1
      shift
      ;;
  esac
done
if ! [[ $rounds =~ ^[1-9][0-9]*$ ]]; then
  echo "compile_time: --rounds takes a positive number, not \"$rounds\"; 5 rounds"
  rounds=5
fi
cxx=${CXX:-g++}
flags=(-std=c++20)

say() { printf 'compile_time: %s\n' "$*"; }

if ! command -v "$cxx" >/dev/null 2>&1; then
  say "no compiler \"$cxx\"; nothing measured"
  exit 0
fi

work=$(mktemp -d) || exit 0

# Where the tavik headers come from: an install prefix as it is, or a build
# tree installed into a temporary one.
if [ -e "$target/include/tavik/tavik.h" ]; then
  prefix=$target
  how="$cxx ${flags[*]} -I$target/include"
elif [ -e "$target/CMakeCache.txt" ]; then
  prefix=$work/prefix
  how="cmake --install $target --prefix PREFIX, then $cxx ${flags[*]} -IPREFIX/include"
  if ! cmake --install "$target" --prefix "$prefix" >"$work/install.log" 2>&1; then
    say "cmake --install $target failed; nothing measured"
    tail -n 20 "$work/install.log"
    exit 0
  fi
else
  say "$target is neither a build tree nor an install prefix of tavik; nothing measured"
  exit 0
fi

# The spdlog flags Debian's package asks for (pkg-config says
# -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL, and SPDLOG_SHARED_LIB).
spdlog_flags=(-DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL)
if spdlog_cflags=$(pkg-config --cflags spdlog 2>/dev/null); then
  read -r -a spdlog_flags <<<"$spdlog_cflags"
fi
if ! printf '#include <spdlog/spdlog.h>\n' |
  "$cxx" "${flags[@]}" "${spdlog_flags[@]}" -x c++ -E - >/dev/null 2>&1; then
  say "spdlog is not installed (on Debian: apt-get install libspdlog-dev); nothing measured"
  exit 0
fi

# rotatingLogger() serves its file on the background thread: it is the
# asynchronous rotating logger already, as rotating_logger_mt with
# async_factory is spdlog's.
cat >"$work/tavik_hello.cpp" <<'EOF'
#include <tavik/tavik.h>

int main() {
  tavik::Logger& logger = tavik::rotatingLogger("hello.log", 1 << 20, 3);
  tavik::info(logger, "hello, {}", 42);
}
EOF
cat >"$work/spdlog_hello.cpp" <<'EOF'
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

int main() {
  auto logger = spdlog::rotating_logger_mt<spdlog::async_factory>(
      "hello", "hello.log", 1 << 20, 3);
  logger->info("hello, {}", 42);
}
EOF
# Runs the compiler on one of the two programs: compiler NAME FLAGS...
compiler() {
  local name=$1
  shift
  case $name in
    tavik) "$cxx" "${flags[@]}" -I"$prefix/include" "$@" "$work/tavik_hello.cpp" ;;
    spdlog) "$cxx" "${flags[@]}" "${spdlog_flags[@]}" "$@" "$work/spdlog_hello.cpp" ;;
  esac
}

# Lines from the preprocessor.
declare -A lines
for name in tavik spdlog; do
  if ! compiler "$name" -E >"$work/$name.i" 2>"$work/$name.err"; then
    say "the $name program does not preprocess; nothing measured"
    head -n 20 "$work/$name.err"
    exit 0
  fi
  lines[$name]=$(wc -l <"$work/$name.i")
done

# One compile at -O2 to an object file, appended to NAME.times as "wall
# cpu" in seconds, cpu being user and system time together.
compile() {
  local name=$1 took TIMEFORMAT='%R %U %S'
  took=$({ time compiler "$name" -O2 -c -o "$work/$name.o" 2>"$work/$name.err"; } 2>&1) ||
    return 1
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$took" >>"$work/$name.times"
}
for ((round = 1; round <= rounds; round++)); do
  for name in tavik spdlog; do
    if ! compile "$name"; then
      say "the $name program does not compile; nothing measured"
      head -n 20 "$work/$name.err"
      exit 0
    fi
  done
done

# The median of one column of a times file.
median() {
  cut -d' ' -f"$2" "$1" | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# 157424 -> 157,424
grouped() { sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$1"; }

tavik_wall=$(median "$work/tavik.times" 1)
spdlog_wall=$(median "$work/spdlog.times" 1)
tavik_cpu=$(median "$work/tavik.times" 2)
spdlog_cpu=$(median "$work/spdlog.times" 2)

echo
echo "Compile time of a hello-world (a rotating file logger, asynchronous, and"
echo "one formatted call), $("$cxx" --version | head -n 1), ${flags[*]};"
echo "times are medians of $rounds rounds, tavik and spdlog in turn:"
echo
echo "| | tavik | spdlog | tavik / spdlog |"
echo "|---|---|---|---|"
echo "| preprocessed lines (\`-E \| wc -l\`) | $(grouped "${lines[tavik]}") | $(grouped "${lines[spdlog]}") | $(ratio "${lines[tavik]}" "${lines[spdlog]}") |"
echo "| \`-O2 -c\`, wall time (s) | $tavik_wall | $spdlog_wall | $(ratio "$tavik_wall" "$spdlog_wall") |"
echo "| \`-O2 -c\`, CPU time, user + system (s) | $tavik_cpu | $spdlog_cpu | $(ratio "$tavik_cpu" "$spdlog_cpu") |"
echo
echo "tavik:  $how -O2 -c tavik_hello.cpp"
echo "spdlog: $cxx ${flags[*]} ${spdlog_flags[*]} -O2 -c spdlog_hello.cpp"
exit 0
