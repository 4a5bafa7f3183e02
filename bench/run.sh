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
# The library's side runs twice: with the data cache (the default) and
# without it (`sorrel -o cache=0`; corvane has no such option, so the clone
# without it runs bench/cloneDisk, which makes the same clone through the
# library with the cache size it is given).
#
# Each measurement runs BENCH_REPEAT times (default 3), the sides taking
# turns (each round starting with another side), and the best time of each
# side counts: other work on the machine only ever slows a run down. BENCH_MIB (span of the disk and raw file,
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
(cd "$top" && cmake --build --preset release --target sorrel corvane rawio cloneDisk >/dev/null)
sorrel="$bin/apps/sorrel/sorrel"
corvane="$bin/apps/corvane/corvane"
rawio="$bin/bench/rawio"
cloneDisk="$bin/bench/cloneDisk"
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
# `sorrel -Q` and rawio print. ours REPLAY DISK [SORREL OPTIONS]
ours() {
  sync
  local out
  out=$("$sorrel" -Q "${@:3}" "$1" "$2")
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

# The patterns, one function per side (Ours: the library with its data
# cache, Off: without it, Theirs: the baseline); a new disk or file for each
# run where the pattern needs one.
off=(-o cache=0)
seqWriteOurs() { newDisk seq.dsk && ours seq-write.txt seq.dsk; }
seqWriteOff() { newDisk seq.dsk && ours seq-write.txt seq.dsk "${off[@]}"; }
seqWriteTheirs() { theirs -c "$span" seq-write.txt seq.raw; }
seqReadOurs() { ours seq-read.txt seq.dsk; }
seqReadOff() { ours seq-read.txt seq.dsk "${off[@]}"; }
seqReadTheirs() { theirs seq-read.txt seq.raw; }
randWriteOurs() { newDisk rand.dsk && ours rand-write.txt rand.dsk; }
randWriteOff() { newDisk rand.dsk && ours rand-write.txt rand.dsk "${off[@]}"; }
randWriteTheirs() { theirs -c "$span" rand-write.txt rand.raw; }
randReadOurs() { ours rand-read.txt rand.dsk; }
randReadOff() { ours rand-read.txt rand.dsk "${off[@]}"; }
randReadTheirs() { theirs rand-read.txt rand.raw; }
rewriteOurs() { ours rand-write.txt seq.dsk; }
rewriteOff() { ours rand-write.txt seq.dsk "${off[@]}"; }
rewriteTheirs() { theirs rand-write.txt seq.raw; }
cloneOurs() {
  rm -rf clone.d && mkdir clone.d && timed "$corvane" -q -t monoFlat -C seq.dsk clone.d/flat.dsk
}
cloneOff() {
  rm -rf clone.d && mkdir clone.d && timed "$cloneDisk" 0 seq.dsk clone.d/flat.dsk
}
# The baseline of a clone: the copy, then its data on the host's disk.
copyAndSync() {
  cp --sparse=always "$1" "$2" && sync "$2"
}
cloneTheirs() {
  rm -rf clone.d && mkdir clone.d && timed copyAndSync seq.raw clone.d/flat.raw
}

rows=()
# row NAME UNIT AMOUNT PATTERN GOAL: runs PATTERNOurs, PATTERNOff (when the
# pattern has one) and PATTERNTheirs in turn, starting with a different one
# each round (a run can find the file system busy with what the run before
# it left), and adds the rate of each side's best run (AMOUNT per second in
# UNIT), the ratio of the cached run over the baseline with its goal, and of
# the cached run over the uncached.
row() {
  local -A best=([Ours]=999999999 [Off]=999999999 [Theirs]=999999999)
  local sides=(Ours Theirs) i j side ms
  if declare -F "$4Off" >/dev/null; then
    sides=(Ours Off Theirs)
  fi
  for ((i = 0; i < repeat; i++)); do
    for ((j = 0; j < ${#sides[@]}; j++)); do
      side=${sides[(i + j) % ${#sides[@]}]}
      ms=$("$4$side")
      ((ms < best[$side])) && best[$side]=$ms
    done
  done
  rows+=("$(awk -v n="$1" -v u="$2" -v a="$3" -v o="${best[Ours]}" -v f="${best[Off]}" \
    -v t="${best[Theirs]}" -v g="$5" 'BEGIN {
    if (o < 1) o = 1; if (f < 1) f = 1; if (t < 1) t = 1;
    ro = a * 1000 / o; rt = a * 1000 / t;
    if (f == 999999999) { off = "-"; onOff = "-" }
    else { rf = a * 1000 / f; off = sprintf("%.0f", rf); onOff = sprintf("%.2f", ro / rf) }
    printf "%-40s %9.0f %9s %9.0f %-6s %6.2f %-4s %8s", n, ro, off, rt, u, ro / rt, g, onOff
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
printf "%-40s %9s %9s %9s %-6s %6s %-4s %8s\n" "pattern (best of $repeat)" "cache on" "off" \
  "baseline" "unit" "ratio" "goal" "on/off"
printf '%s\n' "${rows[@]}"
