#!/usr/bin/env bash
# Runs the fuzz targets (fuzz/), each for a given time, a few at a time.
#
#   bench/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS defaults to 600; without targets every built one runs. Builds the
# preset "fuzz" (clang, libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer) when needed. FUZZ_JOBS targets run at once (default 2). Each
# target starts from its seeds in fuzz/corpus/<name>/ (left unchanged) and
# grows a working corpus in FUZZ_OUT (default a new directory under
# $TMPDIR or /tmp, kept), where its log and any crash, leak or timeout
# input land. Prints one line per target: executions, the corpus it grew,
# and "ok" or what it found; the exit status is 1 when any target found
# something.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
jobs=${FUZZ_JOBS:-2}
out=${FUZZ_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/vdiskFuzz.XXXXXX")}
mkdir -p "$out"

cd "$top"
if [ ! -d build/fuzz ]; then
  cmake --preset fuzz >/dev/null
fi
cmake --build --preset fuzz >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in build/fuzz/fuzz/fuzz_*; do
    targets+=("${t##*/fuzz_}")
  done
fi

run() {
  local name=$1
  local dir=$out/$name
  mkdir -p "$dir/corpus" "$dir/found"
  # A slow input is one that takes more than 10 s; memory is bounded to
  # 2 GiB so that a request for a huge buffer is reported.
  "$top/build/fuzz/fuzz/fuzz_$name" "$dir/corpus" "$top/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/found/" >"$dir/log" 2>&1 || true
}

pids=()
for name in "${targets[@]}"; do
  run "$name" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
done
wait

status=0
printf '%-20s %14s %8s  %s\n' target executions corpus result
for name in "${targets[@]}"; do
  dir=$out/$name
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  found=$(find "$dir/found" -type f | wc -l)
  result=ok
  if [ -z "$execs" ]; then
    result="did not run, see $dir/log"
    status=1
  elif [ "$found" -gt 0 ] || grep -q 'ERROR: \(AddressSanitizer\|LeakSanitizer\|libFuzzer\)\|runtime error:' "$dir/log"; then
    result="found $found input(s), see $dir/log"
    status=1
  fi
  printf '%-20s %14s %8s  %s\n' "$name" "${execs:-?}" "$corpus" "$result"
done
echo "logs and corpora in $out"
exit $status
