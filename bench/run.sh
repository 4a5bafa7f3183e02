#!/usr/bin/env bash
# Measures the disk library against plain file I/O on one file system.
#
#   bench/run.sh [DIR]
#
# Works in a new directory under DIR (default: $TMPDIR or /tmp), removed at
# the end, and builds the release preset first when needed. Each row runs one
# access pattern through the library (sorrel replaying a generated replay
# file against a new monolithic sparse disk, or corvane cloning it) and the
# same pattern as plain pwrite/pread on a raw file of the same size in the
# same directory (rawio), or `cp --sparse=always` and a sync of the copy for
# the clone (the clone syncs what it wrote when it closes). Only the
# requests are timed for sorrel and rawio (files are opened and replay files
# parsed before the clock starts); the clone rows time the whole command.
# `sync` runs before every measurement, but the page cache cannot be dropped
# without root: reads may come from it, for both sides alike.
#
# Each measurement runs BENCH_REPEAT times (default 3), the two sides taking
# turns, and the best time of each side counts: other work on the machine
# only ever slows a run down. BENCH_MIB (span of the disk and raw file,
# default 1024) and BENCH_RANDOM (requests of each random row, default
# 65536) make shorter runs.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-${TMPDIR:-/tmp}}
mib=${BENCH_MIB:-1024}
nrandom=${BENCH_RANDOM:-65536}
repeat=${BENCH_REPEAT:-3}
span=$((mib * 1024 * 1024))

bin="$top/build/release"
if [ ! -f "$bin/CMakeCache.txt" ]; then
  (cd "$top" && cmake --preset release >/dev/null)
fi
(cd "$top" && cmake --build --preset release --target sorrel corvane rawio >/dev/null)
sorrel="$bin/apps/sorrel/sorrel"
corvane="$bin/apps/corvane/corvane"
rawio="$bin/bench/rawio"
replay="$top/bench/makeReplay.py"

work=$(mktemp -d "$base/vdisk-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 "$replay" seq write "$span" 65536 >seq-write.txt
python3 "$replay" seq read "$span" 65536 >seq-read.txt
python3 "$replay" rand write "$span" 4096 "$nrandom" 1 >rand-write.txt
python3 "$replay" rand read "$span" 4096 "$nrandom" 2 >rand-read.txt

newDisk() {
  rm -f "$1"
  "$corvane" -q -s "${mib}Mb" "$1" >/dev/null
}

# Wall-clock milliseconds of a replay: the last of the three numbers that
# `sorrel -Q` and rawio print.
ours() {
  sync
  local out
  out=$("$sorrel" -Q "$1" "$2")
  echo "${out##* }"
}

theirs() {
  sync
  local out
  out=$("$rawio" "$@")
  echo "${out##* }"
}

nowMs() {
  echo $(($(date +%s%N) / 1000000))
}

timed() {
  sync
  local start
  start=$(nowMs)
  "$@" >/dev/null
  echo $(($(nowMs) - start))
}

# The patterns, one function per side; a new disk or file for each run where
# the pattern needs one.
seqWriteOurs() { newDisk seq.dsk && ours seq-write.txt seq.dsk; }
seqWriteTheirs() { theirs -c "$span" seq-write.txt seq.raw; }
seqReadOurs() { ours seq-read.txt seq.dsk; }
seqReadTheirs() { theirs seq-read.txt seq.raw; }
randWriteOurs() { newDisk rand.dsk && ours rand-write.txt rand.dsk; }
randWriteTheirs() { theirs -c "$span" rand-write.txt rand.raw; }
randReadOurs() { ours rand-read.txt rand.dsk; }
randReadTheirs() { theirs rand-read.txt rand.raw; }
rewriteOurs() { ours rand-write.txt seq.dsk; }
rewriteTheirs() { theirs rand-write.txt seq.raw; }
cloneOurs() {
  rm -rf clone.d && mkdir clone.d && timed "$corvane" -q -t monoFlat -C seq.dsk clone.d/flat.dsk
}
# The baseline of a clone: the copy, then its data on the host's disk.
copyAndSync() {
  cp --sparse=always "$1" "$2" && sync "$2"
}
cloneTheirs() {
  rm -rf clone.d && mkdir clone.d && timed copyAndSync seq.raw clone.d/flat.raw
}

rows=()
# row NAME UNIT AMOUNT PATTERN GOAL: runs PATTERNOurs and PATTERNTheirs in
# turn and adds the rate of each side's best run (AMOUNT per second in UNIT),
# their ratio (ours over the baseline) and the goal.
row() {
  local o=999999999 t=999999999 i ms
  for ((i = 0; i < repeat; i++)); do
    ms=$("$4Ours")
    ((ms < o)) && o=$ms
    ms=$("$4Theirs")
    ((ms < t)) && t=$ms
  done
  rows+=("$(awk -v n="$1" -v u="$2" -v a="$3" -v o="$o" -v t="$t" -v g="$5" 'BEGIN {
    if (o < 1) o = 1; if (t < 1) t = 1;
    ro = a * 1000 / o; rt = a * 1000 / t;
    printf "%-40s %9.0f %-6s %9.0f %-6s %6.2f  %s", n, ro, u, rt, u, ro / rt, g
  }')")
}

row "64 KiB sequential write, $mib MiB" MiB/s "$mib" seqWrite 0.7
row "64 KiB sequential read, $mib MiB" MiB/s "$mib" seqRead 0.7
row "4 KiB random write, $nrandom requests" req/s "$nrandom" randWrite 0.5
row "4 KiB random read, $nrandom requests" req/s "$nrandom" randRead -
rm -f rand.dsk rand.raw
row "4 KiB random rewrite, $nrandom requests" req/s "$nrandom" rewrite -
row "clone to monolithic flat, $mib MiB" MiB/s "$mib" clone 0.7

echo "File system: $(df -PT "$work" | awk 'NR == 2 { print $2 " (" $1 ")" }'), in $base"
printf "%-40s %16s %16s %6s  %s\n" "pattern (best of $repeat)" "ours" "baseline" "ratio" "goal"
printf '%s\n' "${rows[@]}"
