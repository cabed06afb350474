#!/usr/bin/env bash
# tavik-cat beside `zcat | jq` on the same gzipped JSON Lines set: selecting
# the ERROR records of SIZE of JSON Lines spread over rotated, gzipped files
# (64 MiB each before compression) that the library's RotatingFileSink
# writes. Both run in turn, several rounds; prints each one's median time
# and the ratio. A report, never a pass or fail.
#
#   bench/cat_bench.sh [SIZE] [BUILD_DIR] [ROUNDS]
#
# SIZE: bytes of JSON Lines, with K, M or G (default 1G). BUILD_DIR: a build
# with tavik_cat and cat_bench_gen built (default build/default). ROUNDS:
# default 5. The set is made once per size in BUILD_DIR/cat_bench/SIZE.
set -euo pipefail
cd "$(dirname "$0")/.."

size=${1:-1G}
build=${2:-build/default}
rounds=${3:-5}

bytes=$(numfmt --from=iec "$size")
cat_program=$build/tools/cat/tavik-cat
generator=$build/bench/cat_bench_gen
for program in "$cat_program" "$generator"; do
  if [[ ! -x $program ]]; then
    echo "cat_bench: $program is missing: cmake --build $build --target tavik_cat cat_bench_gen" >&2
    exit 2
  fi
done
if ! command -v jq >/dev/null; then
  apt-get install -y jq >/dev/null
fi

set_dir=$build/cat_bench/$size
if [[ ! -f $set_dir/done ]]; then
  rm -rf "$set_dir"
  mkdir -p "$set_dir"
  echo "writing $size of JSON Lines into $set_dir ..."
  "$generator" "$set_dir" "$bytes"
  touch "$set_dir/done"
fi
files=("$set_dir"/app.log.*.gz "$set_dir/app.log")
echo "set: ${#files[@]} files, $(du -ch "${files[@]}" | tail -1 | cut -f1) on disk, $size of text"

run_cat() { "$cat_program" --level error "$set_dir/app.log"; }
run_jq() { zcat -f "${files[@]}" | jq -c 'select(.level=="ERROR")'; }

# The same records either way (jq writes its own JSON, so count lines).
cat_lines=$(run_cat | wc -l)
jq_lines=$(run_jq | wc -l)
echo "ERROR records: tavik-cat $cat_lines, zcat | jq $jq_lines"
if [[ $cat_lines != "$jq_lines" ]]; then
  echo "cat_bench: the two disagree" >&2
  exit 1
fi

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

cat_times=()
jq_times=()
for ((round = 1; round <= rounds; round++)); do
  cat_times+=("$(seconds run_cat)")
  jq_times+=("$(seconds run_jq)")
  echo "round $round: tavik-cat ${cat_times[-1]} s, zcat | jq ${jq_times[-1]} s"
done
cat_median=$(printf '%s\n' "${cat_times[@]}" | median)
jq_median=$(printf '%s\n' "${jq_times[@]}" | median)
echo "median of $rounds rounds: tavik-cat ${cat_median} s, zcat | jq ${jq_median} s"
echo "tavik-cat takes $(echo "scale=3; $cat_median / $jq_median" | bc) of the time of zcat | jq" \
  "($(echo "scale=1; $jq_median / $cat_median" | bc)x as fast)"
